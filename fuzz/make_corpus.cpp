// Writes the fuzz targets' seed corpus: every registered profile, good and
// malformed, as
//   <dir>/descriptors/<profile>.bin  its configuration descriptor set
//   <dir>/control/<profile>.bin      a host enumerating it and starting each
//                                    stream, spelled as device_ops.h reads it
// Usage: fenlow_make_corpus <dir>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "device_ops.h"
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

}  // namespace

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
            !Write(dir / "control" / (names[i] + ".bin"), ControlSeed(p, static_cast<uint8_t>(i)))) {
            std::fprintf(stderr, "%s: cannot write the seeds of %s\n", argv[0], names[i].c_str());
            return 1;
        }
    }
    std::printf("%zu profiles: seeds in %s\n", names.size(), dir.c_str());
    return 0;
}
