// KS property requests on the WaveRT filter and its streaming pin, as the
// audio engine's process sends them through the port: volume, mute, jack
// descriptions, the component id, pin signal-processing modes and any other
// set and id, with any verb, any node, pin and channel words behind the
// request, and any value size. The driver image runs on a simulated device
// (byte 0 picks it); requests come from the engine's process, which is
// outside input to the kernel driver.
//
// Input: byte 0 picks the device, then requests until the input ends, each:
//   target (bit 0: the pin, created on first use; bit 1: create the pin again),
//   property set (index), id, verb (index), bytes after the KSPROPERTY (0-16),
//   value size (0-64, or 0xFF: 4), then those bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

// Devices with feature units, jacks and both directions, UAC 1.0 and 2.0.
const char* const Profiles[] = {"fenlow-0c91", "generic-uac2-hs", "generic-uac1-fs"};
constexpr size_t ProfileCount = sizeof(Profiles) / sizeof(Profiles[0]);

const GUID* const Sets[] = {
    &KSPROPSETID_Audio,      &KSPROPSETID_Jack,    &KSPROPSETID_General,
    &KSPROPSETID_AudioSignalProcessing, &KSPROPSETID_Pin, &KSPROPSETID_Connection,
    &KSPROPSETID_RtAudio,    &KSPROPSETID_DrmAudioStream,
};
const ULONG Verbs[] = {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET, KSPROPERTY_TYPE_BASICSUPPORT,
                       KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, 0};

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : Data(data), Size(size) {}
    bool More() const { return At < Size; }
    uint8_t U8() { return At < Size ? Data[At++] : 0; }

private:
    const uint8_t* Data;
    size_t Size;
    size_t At = 0;
};

// One machine with the driver loaded and every profile's device plugged,
// each with an engine that has its filter open.
struct World {
    World()
    {
        fenlow::fuzz::RegisterDriverService();
        for (size_t i = 0; i < ProfileCount; ++i) {
            Devices[i] = std::make_unique<sim::usb::Device>(*sim::usb::FindProfile(Profiles[i]));
            Usb[i] = fenlow::fuzz::PlugStarted(*Devices[i]);
            std::u16string link = fenlow::fuzz::AudioInterface(Usb[i]->Node());
            Require(!link.empty());
            Engines[i] = std::make_unique<sim::AudioEngine>();
            Require(NT_SUCCESS(Engines[i]->OpenFilter(link)));
        }
        std::atexit(Shutdown);
    }
    static void Shutdown();

    fenlow::fuzz::FuzzMachine Machine;
    std::unique_ptr<sim::usb::Device> Devices[ProfileCount];
    std::unique_ptr<sim::usb::Attachment> Usb[ProfileCount];
    std::unique_ptr<sim::AudioEngine> Engines[ProfileCount];
};

World* TheWorld = nullptr;

void World::Shutdown()
{
    if (!TheWorld)
        return;
    for (size_t i = 0; i < ProfileCount; ++i) {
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
    Reader in(data, size);
    sim::AudioEngine& engine = *world->Engines[in.U8() % ProfileCount];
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
        property.Flags = Verbs[in.U8() % (sizeof(Verbs) / sizeof(Verbs[0]))];
        std::memcpy(request.data(), &property, sizeof(property));
        ULONG extra = in.U8() % 17;
        for (ULONG i = 0; i < extra; ++i)
            request[sizeof(KSPROPERTY) + i] = in.U8();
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
    return 0;
}
