// Writes the fuzz targets' seed corpus: every registered profile, good and
// malformed, as
//   <dir>/descriptors/<profile>.bin  its configuration descriptor set
//   <dir>/descriptors/<profile>-device.bin  the same, then its device
//                                    descriptor and string descriptors
//   <dir>/control/<profile>.bin      a host enumerating it and starting each
//                                    stream, spelled as device_ops.h reads it
//   <dir>/asio/<name>.bin            "\asio" request sequences of two
//                                    processes (asio_requests_fuzzer.cpp)
// Usage: fenlow_make_corpus <dir>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "device_ops.h"
#include "sim/usb/descriptors.h"
#include "sim/usb/device.h"
#include "sim/usb/profiles/profiles.h"

namespace {

using namespace sim::usb;
using fenlow::fuzz::OpWriter;

constexpr uint16_t LangId = LangIdEnglishUs;
constexpr uint16_t PacketsPerSetting = 16;

bool Write(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::vector<uint8_t> Le(uint32_t v, size_t n) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

// The requests of one entity a driver would send.
void EntityRequests(OpWriter& w, const ConfigurationModel& m, const EntityModel& e) {
    uint16_t index = static_cast<uint16_t>(e.id << 8 | m.acInterface.value_or(0));
    bool uac2 = m.version == UacVersion::Uac2;
    switch (e.subtype) {
        case AcSubtype::ClockSource:
            if (!uac2) return;
            w.Control(0xA1, Uac2Request::Range, 0x0100, index, 16);
            w.Control(0xA1, Uac2Request::Range, 0x0100, index, 2 + 12 * 6);
            w.Control(0xA1, Uac2Request::Cur, 0x0100, index, 4);
            w.Control(0x21, Uac2Request::Cur, 0x0100, index, 4, Le(48000, 4));
            w.Control(0xA1, Uac2Request::Cur, 0x0200, index, 1);
            return;
        case AcSubtype::ClockSelector:
            if (!uac2) return;
            w.Control(0xA1, Uac2Request::Cur, 0x0100, index, 1);
            w.Control(0x21, Uac2Request::Cur, 0x0100, index, 1, {2});
            return;
        case AcSubtype::FeatureUnit:
            w.Control(0xA1, uac2 ? Uac2Request::Cur : Uac1Request::GetCur, 0x0100, index, 1);
            w.Control(0x21, uac2 ? Uac2Request::Cur : Uac1Request::SetCur, 0x0100, index, 1, {1});
            for (uint8_t channel : {0, 1}) {
                uint16_t volume = static_cast<uint16_t>(0x0200 | channel);
                if (uac2) {
                    w.Control(0xA1, Uac2Request::Range, volume, index, 2 + 6);
                } else {
                    for (uint8_t r : {Uac1Request::GetMin, Uac1Request::GetMax, Uac1Request::GetRes}) {
                        w.Control(0xA1, r, volume, index, 2);
                    }
                }
                w.Control(0x21, uac2 ? Uac2Request::Cur : Uac1Request::SetCur, volume, index, 2, Le(0xF000, 2));
            }
            return;
        case AcSubtype::InputTerminal:
        case AcSubtype::OutputTerminal:
            if (uac2) w.Control(0xA1, Uac2Request::Cur, 0x0200, index, 6);
            return;
        default: return;
    }
}

std::vector<uint8_t> ControlSeed(const Profile& p, uint8_t profileIndex) {
    Device d(p);
    const ConfigurationModel& m = d.Model();
    OpWriter w(profileIndex);
    w.Control(0x80, StandardRequest::GetDescriptor, DescriptorType::Device << 8, 0, 18);
    w.Control(0x00, StandardRequest::SetAddress, 7, 0, 0);
    w.Control(0x80, StandardRequest::GetDescriptor, DescriptorType::Configuration << 8, 0, 9);
    w.Control(0x80, StandardRequest::GetDescriptor, DescriptorType::Configuration << 8, 0,
              static_cast<uint16_t>(p.configuration.size()));
    w.Control(0x80, StandardRequest::GetDescriptor, DescriptorType::String << 8, 0, 255);
    for (uint8_t i = 1; i <= 3; ++i) {
        w.Control(0x80, StandardRequest::GetDescriptor, static_cast<uint16_t>(DescriptorType::String << 8 | i), LangId,
                  255);
    }
    w.Control(0x00, StandardRequest::SetConfiguration, m.bConfigurationValue, 0, 0);
    for (const EntityModel& e : m.entities) EntityRequests(w, m, e);

    for (const AlternateModel& alt : m.alternates) {
        if (!m.IsStreamingInterface(alt.bInterfaceNumber) || alt.bAlternateSetting == 0) continue;
        w.Control(0x41, 0x00, 0, alt.bInterfaceNumber, 0);  // stream mode PCM, where the device has it
        w.Control(0x01, StandardRequest::SetInterface, alt.bAlternateSetting, alt.bInterfaceNumber, 0);
        StreamFormat f = m.FormatOf(alt);
        for (const EndpointModel& ep : alt.endpoints) {
            if (m.version == UacVersion::Uac1) {
                uint32_t rate = f.rateRange ? f.rateRange->tUpperSamFreq : (f.rates.empty() ? 48000 : f.rates.back());
                w.Control(0x22, Uac1Request::SetCur, 0x0100, ep.bEndpointAddress, 3, Le(rate, 3));
                w.Control(0xA2, Uac1Request::GetCur, 0x0100, ep.bEndpointAddress, 3);
            }
        }
        for (uint16_t n = 0; n < PacketsPerSetting; ++n) {
            for (const EndpointModel& ep : alt.endpoints) {
                uint32_t room = BytesPerInterval(ep.wMaxPacketSize);
                if (IsInEndpoint(ep.bEndpointAddress)) {
                    w.IsoIn(ep.bEndpointAddress, static_cast<uint16_t>(room));
                } else {
                    // One frame short of the room: a nominal packet, not the largest.
                    uint32_t frames = f.FrameBytes() == 0 ? 0 : room / f.FrameBytes();
                    if (frames > 0) --frames;
                    w.IsoOut(ep.bEndpointAddress, std::vector<uint8_t>(frames * f.FrameBytes(), 0));
                }
            }
        }
        w.Wait(64);
        w.Control(0x01, StandardRequest::SetInterface, 0, alt.bInterfaceNumber, 0);
    }
    return w.Bytes();
}

// "\asio" sequences, spelled as asio_requests_fuzzer.cpp reads them: an op
// byte (its bit 7 picks the second process) and its fields.
class AsioWriter {
public:
    enum : uint8_t { Open, Close, Request, Duplicate, Unplug, Scribble, Sleep, EndProcess };
    // Indices of the target's code table.
    enum : uint8_t { QueryFormats = 1, SetSampleRate = 3, Serial = 5, SetWaveFormat = 8, Acquire = 9, Prepare = 10,
                     Start = 11, Stop = 12, ReleaseBuffers = 13, Release = 14, ErrorFlag = 17, Arm = 18,
                     Position = 19, Align = 20, InjectCapture = 21, InjectRender = 22, RenderFrames = 23,
                     PrefillFrames = 24, CodeCount = 28 };
    AsioWriter& Op(uint8_t op, bool second = false) { Bytes.push_back(static_cast<uint8_t>(op | (second ? 0x80 : 0))); return *this; }
    AsioWriter& Put(std::vector<uint8_t> b) { Bytes.insert(Bytes.end(), b.begin(), b.end()); return *this; }
    AsioWriter& OpenSlot(uint8_t slot, bool second = false) { return Op(Open, second).Put({slot}); }
    AsioWriter& Call(uint8_t slot, uint8_t code, bool second = false, std::vector<uint8_t> in = {}) {
        Op(Request, second).Put({slot, code, static_cast<uint8_t>(in.size()), 0xF0});
        return Put(in);
    }
    // A request with the lengths given (0xF0 and above: the request's own).
    AsioWriter& CallSized(uint8_t slot, uint8_t code, uint8_t in, uint8_t out, std::vector<uint8_t> bytes = {},
                          bool second = false) {
        Op(Request, second).Put({slot, code, in, out});
        // 0xF0 and above: the target reads the request's own length.
        bytes.resize(in < 0xF0 ? in : (code == Prepare ? 28 : 4), 0);
        return Put(bytes);
    }
    AsioWriter& PrepareBoth(uint8_t slot, uint32_t frames, bool second = false) {
        return PrepareWith(slot, frames, 1, 1, 0, 1, second);
    }
    AsioWriter& PrepareWith(uint8_t slot, uint32_t frames, uint32_t capture, uint32_t render, uint16_t mode,
                            uint16_t tag, bool second = false) {
        std::vector<uint8_t> r = Le(frames, 4);
        for (uint32_t v : {capture, render, 50u}) Put4(r, v);
        Put4(r, mode | uint32_t(tag) << 16);
        r.insert(r.end(), 8, 0);   // the process's own event
        Op(Request, second).Put({slot, Prepare, 0xF0, 0xF0});
        return Put(r);
    }
    static void Put4(std::vector<uint8_t>& r, uint32_t v) { auto b = Le(v, 4); r.insert(r.end(), b.begin(), b.end()); }
    std::vector<uint8_t> Bytes;
};

std::vector<std::pair<std::string, std::vector<uint8_t>>> AsioSeeds() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
    AsioWriter run;
    run.OpenSlot(0).Call(0, AsioWriter::Acquire).PrepareBoth(0, 256).Call(0, AsioWriter::Start)
        .Call(0, AsioWriter::Arm).Op(AsioWriter::Sleep).Put({100}).Call(0, AsioWriter::Position)
        .Op(AsioWriter::Scribble).Put({0, 1, 0xFF, 0xFF, 0xFF, 0x7F}).Op(AsioWriter::Sleep).Put({50})
        .Call(0, AsioWriter::ErrorFlag).Call(0, AsioWriter::Stop).Call(0, AsioWriter::ReleaseBuffers)
        .Op(AsioWriter::Close).Put({0});
    seeds.push_back({"run", run.Bytes});
    AsioWriter duplicate;
    duplicate.OpenSlot(0).Call(0, AsioWriter::Acquire).PrepareBoth(0, 128).Call(0, AsioWriter::Start)
        .Op(AsioWriter::Duplicate).Put({0, 1}).Op(AsioWriter::Sleep).Put({30}).Op(AsioWriter::EndProcess)
        .Call(1, AsioWriter::Start, true).Call(1, AsioWriter::Acquire, true).PrepareBoth(1, 64, true);
    seeds.push_back({"duplicate-then-end", duplicate.Bytes});
    AsioWriter unplug;
    unplug.OpenSlot(0).OpenSlot(1, true).Call(0, AsioWriter::Acquire).PrepareBoth(0, 512).Call(0, AsioWriter::Start)
        .Call(1, AsioWriter::SetSampleRate, true, Le(44100, 4)).Call(0, AsioWriter::InjectRender)
        .Op(AsioWriter::Sleep).Put({20}).Op(AsioWriter::Unplug).Call(0, AsioWriter::Stop).Call(0, AsioWriter::Start)
        .Op(AsioWriter::Close).Put({0}).Call(0, AsioWriter::Acquire);
    seeds.push_back({"rate-change-and-unplug", unplug.Bytes});

    // What the tests send. Every code at its own lengths and too short, in
    // each handle state (a seed per state: an input runs 64 operations).
    for (int state = 1; state <= 4; ++state) {
        AsioWriter table;
        table.OpenSlot(0);
        if (state >= 2) table.Call(0, AsioWriter::Acquire);
        if (state >= 3) table.PrepareBoth(0, 256);
        if (state >= 4) table.Call(0, AsioWriter::Start);
        for (uint8_t code = 0; code < AsioWriter::CodeCount; ++code)
            table.CallSized(0, code, 0xF0, 0xF0, {}).CallSized(0, code, 3, 3);
        seeds.push_back({"request-table-" + std::to_string(state), table.Bytes});
    }
    // Three format records (one of tag 3, one of tag 2), an output one
    // short; the serial number cut to its fixed part and whole.
    AsioWriter queries;
    std::vector<uint8_t> records;
    for (auto [tag, rate] : {std::pair<uint16_t, uint32_t>{1, 44100}, {3, 48000}, {2, 96000}}) {
        std::vector<uint8_t> r = Le(tag, 2);
        auto b = Le(rate, 4);
        r.insert(r.end(), b.begin(), b.end());
        r.resize(22, 0);
        records.insert(records.end(), r.begin(), r.end());
    }
    queries.OpenSlot(0).CallSized(0, AsioWriter::QueryFormats, 66, 66, records)
        .CallSized(0, AsioWriter::QueryFormats, 66, 44, records)
        .CallSized(0, AsioWriter::QueryFormats, 44, 44, records)
        .CallSized(0, AsioWriter::Serial, 0, 6).CallSized(0, AsioWriter::Serial, 0, 26)
        .CallSized(0, AsioWriter::SetWaveFormat, 4, 0, Le(1, 4)).CallSized(0, AsioWriter::SetWaveFormat, 4, 0, Le(3, 4));
    seeds.push_back({"queries", queries.Bytes});
    // An owner that tunes everything and goes; the next owner streams.
    AsioWriter tuned;
    tuned.OpenSlot(0).Call(0, AsioWriter::Acquire).Call(0, AsioWriter::PrefillFrames, false, Le(1, 4))
        .Call(0, AsioWriter::RenderFrames, false, Le(1, 4)).Call(0, AsioWriter::InjectRender)
        .Call(0, AsioWriter::InjectCapture).PrepareBoth(0, 256).Op(AsioWriter::Close).Put({0})
        .OpenSlot(0, true).Call(0, AsioWriter::Acquire, true).PrepareBoth(0, 256, true)
        .Call(0, AsioWriter::Start, true).Call(0, AsioWriter::Arm, true).Op(AsioWriter::Sleep).Put({60});
    seeds.push_back({"tuned-owner-then-next", tuned.Bytes});
    // A rate change while the owner is prepared but stopped: the start on
    // the old rings is refused; prepared again, it streams.
    AsioWriter prepared;
    prepared.OpenSlot(0).OpenSlot(1, true).Call(0, AsioWriter::Acquire).PrepareBoth(0, 256)
        .Call(1, AsioWriter::SetSampleRate, true, Le(48000, 4)).Call(0, AsioWriter::Start)
        .Call(0, AsioWriter::ReleaseBuffers).PrepareBoth(0, 256).Call(0, AsioWriter::Start)
        .Call(0, AsioWriter::Arm).Op(AsioWriter::Sleep).Put({40}).Call(0, AsioWriter::Stop)
        .Call(1, AsioWriter::SetSampleRate, true, Le(44100, 4));
    seeds.push_back({"rate-change-while-prepared", prepared.Bytes});
    // One direction, DSD and float rings, each started and stopped.
    AsioWriter shapes;
    shapes.OpenSlot(0).Call(0, AsioWriter::Acquire);
    const uint16_t shapesOf[][4] = {{0, 1, 0, 1}, {1, 0, 0, 1}, {1, 1, 1, 1}, {1, 1, 0, 3}};
    for (const auto& s : shapesOf) {
        shapes.PrepareWith(0, 128, s[0], s[1], s[2], s[3]).Call(0, AsioWriter::Start).Call(0, AsioWriter::Arm)
            .Op(AsioWriter::Sleep).Put({30}).Call(0, AsioWriter::Stop).Call(0, AsioWriter::ReleaseBuffers);
    }
    shapes.Call(0, AsioWriter::Release);
    seeds.push_back({"ring-shapes", shapes.Bytes});
    return seeds;
}

// KS property requests, spelled as ks_properties_fuzzer.cpp reads them.
std::vector<std::pair<std::string, std::vector<uint8_t>>> KsSeeds() {
    // Set indices: 0 Audio, 1 Jack, 2 General, 3 signal processing, 4 Pin.
    // Verb indices: 0 GET, 1 SET, 2 BASICSUPPORT; bit 7 (Node) makes it a
    // node property, followed by the node byte: Any, Volume or Mute picks one
    // of the filter's nodes of that kind, Raw takes the id from the bytes.
    // Property ids of KSPROPSETID_Audio.
    constexpr uint8_t VolumeLevel = 4, Mute = 13;
    constexpr uint8_t Node = 0x80, Raw = 0x00, Any = 0x40, VolumeNode = 0x80, MuteNode = 0xC0;
    auto request = [](std::vector<uint8_t>& b, uint8_t target, uint8_t set, uint8_t id, uint8_t verb,
                      std::vector<uint8_t> extra, std::vector<uint8_t> value, uint8_t valueSize, uint8_t node = 0) {
        b.insert(b.end(), {target, set, id, verb});
        if (verb & 0x80)
            b.push_back(node);
        b.push_back(static_cast<uint8_t>(extra.size()));
        b.insert(b.end(), extra.begin(), extra.end());
        b.push_back(valueSize);
        b.insert(b.end(), value.begin(), value.end());
    };
    std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
    // One seed per built-in profile, by its place in ProfileNames() (the
    // target skips those the driver does not start on).
    const uint8_t devices = static_cast<uint8_t>(ProfileNames().size());
    for (uint8_t device = 0; device < devices; ++device) {
        std::vector<uint8_t> b{device};
        for (uint8_t k = 0; k < 6; ++k) {
            for (uint8_t channel : {0, 1}) {
                std::vector<uint8_t> nodeChannel{0, 0, 0, 0, 0, 0, 0, 0, channel, 0, 0, 0, 0, 0, 0, 0};
                request(b, 0, 0, VolumeLevel, Node | 0, nodeChannel, {}, 0xFF, VolumeNode | k);                   // volume level
                request(b, 0, 0, VolumeLevel, Node | 1, nodeChannel, {0, 0, 0xF0, 0xFF}, 0xFF, VolumeNode | k);   // set it
                request(b, 0, 0, VolumeLevel, Node | 2, nodeChannel, {}, 48, VolumeNode | k);                     // its range
                request(b, 0, 0, Mute, Node | 0, nodeChannel, {}, 0xFF, MuteNode | k);                     // mute
                request(b, 0, 0, Mute, Node | 1, nodeChannel, {1, 0, 0, 0}, 0xFF, MuteNode | k);           // set it
            }
            std::vector<uint8_t> master{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
            request(b, 0, 0, Mute, Node | 0, master, {}, 0xFF, MuteNode | k);                              // master mute
            request(b, 0, 0, VolumeLevel, Node | 2, master, {}, 64, Any | k);                                 // any node
            // A node id as the bytes give it, real or not.
            std::vector<uint8_t> raw{static_cast<uint8_t>(k * 3), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
            request(b, 0, 0, VolumeLevel, Node | 0, raw, {}, 0xFF, Raw);
        }
        for (uint8_t pin = 0; pin < 4; ++pin) {
            std::vector<uint8_t> p{pin, 0, 0, 0, 0, 0, 0, 0};
            request(b, 0, 1, 1, 0, p, {}, 0);                                       // jack description size
            request(b, 0, 1, 1, 0, p, {}, 52);
            request(b, 0, 1, 2, 0, p, {}, 16);                                      // description 2
            request(b, 0, 3, 0, 0, p, {}, 64);                                      // modes
        }
        request(b, 0, 2, 0, 0, {}, {}, 64);                                         // component id
        request(b, 1, 0, 9, 0, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}, 0xFF);     // on the pin
        seeds.push_back({"device-" + std::to_string(device), b});
    }
    return seeds;
}

// Device starts, spelled as device_start_fuzzer.cpp reads them: per
// built-in profile, the stored values a start meets (value index 0
// SampleRate, 1 DSDNativeModeSupported, 2 ForceAMDChipset, 3 gDumpCapture;
// type 4 REG_DWORD, 3 REG_BINARY).
std::vector<std::pair<std::string, std::vector<uint8_t>>> StartSeeds() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
    auto value = [](std::vector<uint8_t>& b, uint8_t name, uint8_t type, std::vector<uint8_t> bytes) {
        b.insert(b.end(), {name, type, static_cast<uint8_t>(bytes.size())});
        b.insert(b.end(), bytes.begin(), bytes.end());
    };
    const uint8_t devices = static_cast<uint8_t>(ProfileNames().size());
    for (uint8_t device = 0; device < devices; ++device) {
        std::vector<uint8_t> plain{device};
        seeds.push_back({"device-" + std::to_string(device), plain});
        std::vector<uint8_t> b{device};
        value(b, 0, 4, Le(48000, 4));
        value(b, 1, 4, Le(1, 4));
        value(b, 2, 4, Le(1, 4));
        value(b, 3, 4, Le(0xFFFFFFFE, 4));
        seeds.push_back({"device-" + std::to_string(device) + "-set", b});
        std::vector<uint8_t> odd{device};
        value(odd, 0, 4, Le(12345, 4));     // a rate the device lacks
        value(odd, 1, 3, {1, 0});           // the wrong type
        seeds.push_back({"device-" + std::to_string(device) + "-odd", odd});
    }
    return seeds;
}

// Streaming-device sequences, spelled as streaming_device_fuzzer.cpp reads
// them: op 0 data fault, 1 feedback fault, 2 request fault, 3 sleep, 4 volume
// or mute, 5 restart.
std::vector<std::pair<std::string, std::vector<uint8_t>>> StreamSeeds() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
    const uint8_t devices = static_cast<uint8_t>(ProfileNames().size());
    for (uint8_t device = 0; device < devices; ++device) {
        std::vector<uint8_t> b{device, 3, 30};
        for (uint8_t kind = 0; kind < 4; ++kind) {
            for (uint8_t ep = 0; ep < 3; ++ep) b.insert(b.end(), {0, kind, 3, 4, ep});
            b.insert(b.end(), {3, 10});
        }
        for (uint8_t kind = 0; kind < 3; ++kind) {
            for (uint8_t ep = 0; ep < 3; ++ep) b.insert(b.end(), {1, kind, 0x00, 0x00, 0x0C, 0x00, 3, ep});
            b.insert(b.end(), {3, 10});
        }
        // A stalled SET_CUR (bRequest 1), a short GET reply, then volume.
        b.insert(b.end(), {2, 1, 0x01, 0, 0, 0, 0, 2});
        b.insert(b.end(), {4, 1, 1, 2, 1, 0x00, 0xF0, 0xFF, 0xFF});
        b.insert(b.end(), {2, 1, 0x81, 1, 1, 0, 0, 2});
        b.insert(b.end(), {4, 1, 0, 2, 1, 0, 0, 0, 0});
        b.insert(b.end(), {5, 2, 3, 40});
        seeds.push_back({"device-" + std::to_string(device), b});
    }
    return seeds;
}

}  // namespace

// A device as the descriptor targets take it whole: its configuration, then
// its device descriptor, languages and strings 1, 2, ... (in its first
// language, up to the highest index it has).
Bytes DeviceSeed(const Profile& p) {
    Bytes out = p.configuration;
    out.insert(out.end(), p.deviceDescriptor.begin(), p.deviceDescriptor.end());
    if (p.strings.langIds.empty()) return out;
    Bytes languages = LangIdDescriptor(p.strings.langIds);
    out.insert(out.end(), languages.begin(), languages.end());
    uint8_t last = 0;
    for (const auto& [key, text] : p.strings.strings) last = std::max(last, key.second);
    for (uint8_t index = 1; index <= last; ++index) {
        const std::u16string* text = p.strings.Find(index, p.strings.langIds.front());
        Bytes d = StringDescriptor(text ? *text : std::u16string());
        out.insert(out.end(), d.begin(), d.end());
    }
    return out;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
        return 2;
    }
    std::filesystem::path dir(argv[1]);
    std::filesystem::create_directories(dir / "descriptors");
    std::filesystem::create_directories(dir / "control");
    std::vector<std::string> names = AllProfileNames();
    for (size_t i = 0; i < names.size(); ++i) {
        const Profile& p = *FindProfile(names[i]);
        if (!Write(dir / "descriptors" / (names[i] + ".bin"), p.configuration) ||
            !Write(dir / "descriptors" / (names[i] + "-device.bin"), DeviceSeed(p)) ||
            !Write(dir / "control" / (names[i] + ".bin"), ControlSeed(p, static_cast<uint8_t>(i)))) {
            std::fprintf(stderr, "%s: cannot write the seeds of %s\n", argv[0], names[i].c_str());
            return 1;
        }
    }
    std::filesystem::create_directories(dir / "asio");
    for (const auto& [name, bytes] : AsioSeeds()) {
        if (!Write(dir / "asio" / (name + ".bin"), bytes)) {
            std::fprintf(stderr, "%s: cannot write the seed %s\n", argv[0], name.c_str());
            return 1;
        }
    }
    std::filesystem::create_directories(dir / "stream");
    for (const auto& [name, bytes] : StreamSeeds()) {
        if (!Write(dir / "stream" / (name + ".bin"), bytes)) {
            std::fprintf(stderr, "%s: cannot write the seed %s\n", argv[0], name.c_str());
            return 1;
        }
    }
    std::filesystem::create_directories(dir / "start");
    for (const auto& [name, bytes] : StartSeeds()) {
        if (!Write(dir / "start" / (name + ".bin"), bytes)) {
            std::fprintf(stderr, "cannot write %s\n", name.c_str());
            return 1;
        }
    }
    std::filesystem::create_directories(dir / "ks");
    for (const auto& [name, bytes] : KsSeeds()) {
        if (!Write(dir / "ks" / (name + ".bin"), bytes)) {
            std::fprintf(stderr, "%s: cannot write the seed %s\n", argv[0], name.c_str());
            return 1;
        }
    }
    std::printf("%zu profiles: seeds in %s\n", names.size(), dir.c_str());
    return 0;
}
