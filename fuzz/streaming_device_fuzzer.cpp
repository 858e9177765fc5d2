// What a streaming device sends, in any mix: capture packets of the wrong
// length, empty or failed, feedback values of any kind, class-request
// replies cut short or replaced, stalls and requests that take long, while
// the driver image streams both directions of a WaveRT engine on it, and
// the engine changes volume and mute meanwhile. A USB device is outside
// input to the kernel driver: it must stream on, recover, or stop with a
// clear error, never corrupt memory or hang.
//
// Input: byte 0 picks the device, then operations until the input ends,
// each an op byte (modulo OpCount) and its fields (see the switch below).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "allocation_balance.h"
#include "driver_coverage.h"
#include "fuzz_machine.h"
#include "sim/audioengine.h"
#include "sim/usb/profile.h"

namespace {

using fenlow::fuzz::Require;

// Every built-in profile the driver starts on: implicit and explicit
// feedback, full and high speed, one direction or both (byte 0 of an input
// picks one by its place in sim::usb::ProfileNames(); one the driver does
// not start on gives the next).

using Reader = fenlow::fuzz::InputReader;

void SleepMs(ULONG ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -LONGLONG(ms) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

struct Station {
    std::unique_ptr<sim::usb::Device> Device;
    std::unique_ptr<sim::usb::Attachment> Usb;
    std::u16string Filter;
    std::vector<uint8_t> InEndpoints;   // every IN endpoint the device describes
};

struct World {
    World()
    {
        fenlow::fuzz::RegisterDriverService();
        const std::vector<std::string> names = sim::usb::ProfileNames();
        Stations.resize(names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            Station& s = Stations[i];
            s.Device = std::make_unique<sim::usb::Device>(*sim::usb::FindProfile(names[i]));
            s.Usb = fenlow::fuzz::PlugIfStarts(*s.Device);
            if (!s.Usb)
                continue;
            s.Filter = fenlow::fuzz::AudioInterface(s.Usb->Node());
            ++Started;
            for (const sim::usb::AlternateModel& a : s.Device->Model().alternates)
                for (const sim::usb::EndpointModel& ep : a.endpoints)
                    if (ep.bEndpointAddress & 0x80)
                        s.InEndpoints.push_back(ep.bEndpointAddress);
            if (s.InEndpoints.empty())
                s.InEndpoints.push_back(0x81);
        }
        Require(Started != 0);
        std::atexit(Shutdown);
    }
    static void Shutdown();
    Station& Pick(uint8_t b)
    {
        size_t i = b % Stations.size();
        while (!Stations[i].Usb)
            i = (i + 1) % Stations.size();
        return Stations[i];
    }

    fenlow::fuzz::FuzzMachine Machine;
    std::vector<Station> Stations;
    size_t Started = 0;
};

World* TheWorld = nullptr;

void World::Shutdown()
{
    if (!TheWorld)
        return;
    for (Station& s : TheWorld->Stations) {
        if (s.Usb && s.Usb->Plugged())
            s.Usb->Unplug();
        s.Usb.reset();
        s.Device.reset();
    }
    delete TheWorld;
    TheWorld = nullptr;
}

// A volume or mute request on a node, as the engine sends it while it
// streams: the device's reply to the class request is what the input made.
void Control(sim::AudioEngine& engine, Reader& in)
{
    struct {
        KSPROPERTY Property;
        ULONG NodeId;
        ULONG Reserved;
        LONG Channel;
        ULONG Reserved2;
    } request{};
    request.Property.Set = KSPROPSETID_Audio;
    request.Property.Id = in.U8() & 1 ? KSPROPERTY_AUDIO_VOLUMELEVEL : KSPROPERTY_AUDIO_MUTE;
    // A node's property: the port finds the node only for a topology request.
    request.Property.Flags = (in.U8() & 1 ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET) | KSPROPERTY_TYPE_TOPOLOGY;
    request.NodeId = in.U8() % 8;
    request.Channel = static_cast<int8_t>(in.U8()) % 3;
    LONG value = static_cast<LONG>(in.U32());
    ULONG returned = 0;
    engine.FilterProperty(&request, sizeof(request), &value, sizeof(value), &returned);
}

enum class Op : uint8_t { DataFault, FeedbackFault, RequestFault, Sleep, Control, Restart };
constexpr uint8_t OpCount = 6;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World* world = TheWorld = new World;
    const fenlow::fuzz::BalanceScope balance(data, size);
    Reader in(data, size);
    Station& station = world->Pick(in.U8());
    sim::usb::Device& device = *station.Device;

    sim::AudioEngine render("audiodg.exe");
    sim::AudioEngine capture("audiodg2.exe");
    auto start = [&] {
        for (sim::AudioEngine* e : {&render, &capture}) {
            if (!e->HasFilter() && !NT_SUCCESS(e->OpenFilter(station.Filter)))
                continue;
            sim::AudioEngineOptions options;
            options.Capture = e == &capture;
            if (!e->HasPin() && NT_SUCCESS(e->CreatePin(options)))
                e->Start();
        }
    };
    start();
    // Streaming costs real time for every millisecond of machine time: an
    // input streams at most this long, so the target runs a hundred inputs
    // a second or more. A fault acts on the next packets, within a few ms.
    int budgetMs = 48;
    auto sleep = [&](int ms) {
        ms = ms < budgetMs ? ms : budgetMs;
        budgetMs -= ms;
        if (ms > 0)
            SleepMs(ms);
    };
    for (int n = 0; in.More() && n < 48; ++n) {
        switch (static_cast<Op>(in.U8() % OpCount)) {
        case Op::DataFault: {
            sim::usb::DataFault f;
            f.kind = static_cast<sim::usb::DataFaultKind>(in.U8() % 4);
            f.frames = in.U8();
            f.times = 1 + in.U8() % 16;
            device.InjectDataFault(station.InEndpoints[in.U8() % station.InEndpoints.size()], f);
            break;
        }
        case Op::FeedbackFault: {
            sim::usb::FeedbackFault f;
            f.kind = static_cast<sim::usb::FeedbackFaultKind>(in.U8() % 3);
            f.value = in.U32();
            f.times = 1 + in.U8() % 16;
            device.InjectFeedbackFault(station.InEndpoints[in.U8() % station.InEndpoints.size()], f);
            break;
        }
        case Op::RequestFault: {
            sim::usb::RequestFault f;
            uint8_t which = in.U8();
            if (which & 1)
                f.match.bRequest = in.U8();
            if (which & 2)
                f.match.wValue = in.U16();
            if (which & 4)
                f.match.bmRequestType = in.U8();
            f.action = static_cast<sim::usb::FaultAction>(in.U8() % 4);   // never NeverComplete
            f.replyLimit = in.U8() % 16;
            f.reply.resize(in.U8() % 16);
            for (uint8_t& b : f.reply)
                b = in.U8();
            f.delayHns = static_cast<uint64_t>(in.U8()) * 10000;
            f.times = 1 + in.U8() % 8;
            device.AddFault(f);
            break;
        }
        case Op::Sleep:
            sleep(1 + in.U8() % 16);
            break;
        case Op::Control:
            if (render.HasFilter())
                Control(render, in);
            break;
        case Op::Restart:
            for (sim::AudioEngine* e : {&render, &capture})
                if (e->HasPin())
                    e->Stop();
            sleep(in.U8() % 8);
            for (sim::AudioEngine* e : {&render, &capture})
                if (e->HasPin())
                    e->Start();
            break;
        }
    }
    SleepMs(4);
    render.Close();
    capture.Close();
    device.ClearFaults();
    fenlow::fuzz::Settle();
    // Data and feedback faults left are used up by the next input's first
    // packets, as a device that misbehaves on its own would.
    fenlow::fuzz::ForgetRecords(device);
    fenlow::fuzz::DriverCoverage::Get().AfterInput();
    return 0;
}
