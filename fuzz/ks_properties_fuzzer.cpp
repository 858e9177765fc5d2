// KS property requests on the WaveRT filter and its streaming pin, as the
// audio engine's process sends them through the port: volume, mute, jack
// descriptions, the component id, pin signal-processing modes and any other
// set and id, with any verb, any node, pin and channel words behind the
// request, and any value size. The driver image runs on a simulated device
// (byte 0 picks it); requests come from the engine's process, which is
// outside input to the kernel driver.
//
// Node properties (volume, mute) go to the filter's topology: they carry
// KSPROPERTY_TYPE_TOPOLOGY and a node id the port checks against the
// filter's node count before any handler runs. The target learns each
// device's nodes at boot (the ids below the count, and those that answer a
// volume or a mute read), so that inputs name real nodes most of the time.
//
// Input: byte 0 picks the device, then requests until the input ends, each:
//   target (bit 0: the pin, created on first use; bit 1: create the pin again),
//   property set (index), id,
//   verb (bits 0-2: index; bit 7: a node property, KSPROPERTY_TYPE_TOPOLOGY),
//   for a node property a node byte (bits 6-7: 0 the node id the bytes
//     below give, 1 any node, 2 a volume node, 3 a mute node; bits 0-5 pick
//     it; a picked node also gives the request room for a channel),
//   bytes after the KSPROPERTY (0-16), value size (0-64, or 0xFF: 4), then
//   those bytes.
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

void Reopen(sim::AudioEngine& engine)
{
    std::u16string link = engine.Interface();
    engine.Close();
    Require(NT_SUCCESS(engine.OpenFilter(link)));
}

// Every built-in profile the driver starts on (byte 0 of an input picks one
// by its place in sim::usb::ProfileNames(); one it does not start on gives
// the next).

const GUID* const Sets[] = {
    &KSPROPSETID_Audio,      &KSPROPSETID_Jack,    &KSPROPSETID_General,
    &KSPROPSETID_AudioSignalProcessing, &KSPROPSETID_Pin, &KSPROPSETID_Connection,
    &KSPROPSETID_RtAudio,    &KSPROPSETID_DrmAudioStream,
};
const ULONG Verbs[] = {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET, KSPROPERTY_TYPE_BASICSUPPORT,
                       KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, 0};

using Reader = fenlow::fuzz::InputReader;

// A node property request on the filter: its status.
NTSTATUS NodeRequest(sim::AudioEngine& engine, ULONG id, ULONG node)
{
    KSNODEPROPERTY_AUDIO_CHANNEL request{};
    request.NodeProperty.Property.Set = KSPROPSETID_Audio;
    request.NodeProperty.Property.Id = id;
    request.NodeProperty.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
    request.NodeProperty.NodeId = node;
    request.Channel = 0;
    LONG value = 0;
    ULONG returned = 0;
    return engine.FilterProperty(&request, sizeof(request), &value, sizeof(value), &returned);
}

// The filter's nodes: every id below the port's node count (an id the port
// refuses before any handler, STATUS_INVALID_PARAMETER even for a property
// no node has, ends them), and those that answer a volume or a mute read.
struct Topology {
    std::vector<ULONG> Nodes, Volume, Mute;
};

Topology LearnTopology(sim::AudioEngine& engine)
{
    constexpr ULONG NoSuchProperty = 0xFFFF;
    Topology t;
    for (ULONG node = 0; node < 64 && NodeRequest(engine, NoSuchProperty, node) != STATUS_INVALID_PARAMETER; ++node) {
        t.Nodes.push_back(node);
        if (NT_SUCCESS(NodeRequest(engine, KSPROPERTY_AUDIO_VOLUMELEVEL, node)))
            t.Volume.push_back(node);
        if (NT_SUCCESS(NodeRequest(engine, KSPROPERTY_AUDIO_MUTE, node)))
            t.Mute.push_back(node);
    }
    return t;
}

// One machine with the driver loaded and every profile's device plugged,
// each with an engine that has its filter open, and its filter's topology.
struct World {
    World()
    {
        fenlow::fuzz::RegisterDriverService();
        size_t volume = 0, mute = 0;
        for (const std::string& name : sim::usb::ProfileNames()) {
            auto device = std::make_unique<sim::usb::Device>(*sim::usb::FindProfile(name));
            std::unique_ptr<sim::usb::Attachment> usb = fenlow::fuzz::PlugIfStarts(*device);
            Devices.push_back(std::move(device));
            Engines.emplace_back();
            Topologies.emplace_back();
            if (!usb) {
                Usb.emplace_back();
                continue;
            }
            Engines.back() = std::make_unique<sim::AudioEngine>();
            Require(NT_SUCCESS(Engines.back()->OpenFilter(fenlow::fuzz::AudioInterface(usb->Node()))));
            Topologies.back() = LearnTopology(*Engines.back());
            volume += Topologies.back().Volume.size();
            mute += Topologies.back().Mute.size();
            Usb.push_back(std::move(usb));
        }
        // Volume and mute nodes are there, or the target no longer reaches
        // their handlers.
        Require(volume != 0 && mute != 0);
        std::atexit(Shutdown);
    }
    static void Shutdown();
    // The engine of the device byte 0 picks.
    size_t Pick(uint8_t b) const
    {
        size_t i = b % Devices.size();
        while (!Engines[i])
            i = (i + 1) % Devices.size();
        return i;
    }

    fenlow::fuzz::FuzzMachine Machine;
    std::vector<std::unique_ptr<sim::usb::Device>> Devices;
    std::vector<std::unique_ptr<sim::usb::Attachment>> Usb;
    std::vector<std::unique_ptr<sim::AudioEngine>> Engines;
    std::vector<Topology> Topologies;
};

World* TheWorld = nullptr;

void World::Shutdown()
{
    if (!TheWorld)
        return;
    for (size_t i = 0; i < TheWorld->Devices.size(); ++i) {
        TheWorld->Engines[i].reset();
        if (TheWorld->Usb[i] && TheWorld->Usb[i]->Plugged())
            TheWorld->Usb[i]->Unplug();
        TheWorld->Usb[i].reset();
        TheWorld->Devices[i].reset();
    }
    delete TheWorld;
    TheWorld = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World* world = TheWorld = new World;
    const fenlow::fuzz::BalanceScope balance(data, size);
    Reader in(data, size);
    const size_t device = world->Pick(in.U8());
    sim::AudioEngine& engine = *world->Engines[device];
    const Topology& topology = world->Topologies[device];
    for (int n = 0; in.More() && n < 128; ++n) {
        uint8_t target = in.U8();
        if ((target & 2) && engine.HasPin())
            Reopen(engine);
        bool pin = (target & 1) != 0;
        if (pin && !engine.HasPin() && !NT_SUCCESS(engine.CreatePin(sim::AudioEngineOptions{})))
            pin = false;

        std::vector<uint8_t> request(sizeof(KSPROPERTY) + 16, 0);
        KSPROPERTY property{};
        property.Set = *Sets[in.U8() % (sizeof(Sets) / sizeof(Sets[0]))];
        property.Id = in.U8() % 24;
        const uint8_t verb = in.U8();
        property.Flags = Verbs[(verb & 7) % (sizeof(Verbs) / sizeof(Verbs[0]))];
        const std::vector<ULONG>* nodes = nullptr;
        uint8_t pick = 0;
        if (verb & 0x80) {
            property.Flags |= KSPROPERTY_TYPE_TOPOLOGY;
            pick = in.U8();
            const std::vector<ULONG>* lists[] = {nullptr, &topology.Nodes, &topology.Volume, &topology.Mute};
            nodes = lists[pick >> 6];
        }
        std::memcpy(request.data(), &property, sizeof(property));
        ULONG extra = in.U8() % 17;
        for (ULONG i = 0; i < extra; ++i)
            request[sizeof(KSPROPERTY) + i] = in.U8();
        if (nodes && !nodes->empty()) {
            // KSNODEPROPERTY's NodeId, and room for a channel.
            const ULONG node = (*nodes)[(pick & 0x3F) % nodes->size()];
            std::memcpy(request.data() + offsetof(KSNODEPROPERTY, NodeId), &node, sizeof(node));
            if (extra < sizeof(KSNODEPROPERTY_AUDIO_CHANNEL) - sizeof(KSPROPERTY))
                extra = sizeof(KSNODEPROPERTY_AUDIO_CHANNEL) - sizeof(KSPROPERTY);
        }
        ULONG valueSize = in.U8();
        valueSize = valueSize == 0xFF ? sizeof(ULONG) : valueSize % 65;
        std::vector<uint8_t> value(valueSize + 16, 0xCC);
        for (ULONG i = 0; i < valueSize; ++i)
            value[i] = in.U8();
        ULONG returned = 0;
        const ULONG inLength = static_cast<ULONG>(sizeof(KSPROPERTY) + extra);
        NTSTATUS status = pin ? engine.PinProperty(request.data(), inLength, value.data(), valueSize, &returned)
                              : engine.FilterProperty(request.data(), inLength, value.data(), valueSize, &returned);
        // A reply never claims more than the buffer, and never writes past it.
        Require(returned <= valueSize || status == STATUS_BUFFER_OVERFLOW);
        for (ULONG i = valueSize; i < value.size(); ++i)
            Require(value[i] == 0xCC);
    }
    if (engine.HasPin())
        Reopen(engine);
    for (auto& device : world->Devices)
        fenlow::fuzz::ForgetRecords(*device);
    fenlow::fuzz::DriverCoverage::Get().AfterInput();
    return 0;
}
