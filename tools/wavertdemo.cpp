/*
 * Streams a counter through the driver's WaveRT pin in one direction for a set time and judges
 * whether it arrived in order. RunWaveRT opens the first interface found, creates a pin, gives the
 * engine and the device the same counter width, then starts, sleeps and reads the figures of both
 * ends before stopping. On render the engine writes the counter and the device checks it; on
 * capture the roles swap. A direction the device lacks is reported as not supported rather than
 * failed.
 */
#include "wavertdemo.h"

#include <cstdio>
#include <string>
#include <vector>

#include "sim/audioengine.h"

namespace {

// Two channels of 24-bit samples with a 16-bit counter at 48000 Hz give "2 ch, 24-bit (counter
// 16), 48000 Hz".
std::string Describe(const WAVEFORMATEX& wave, ULONG counterBits)
{
    char text[96];
    std::snprintf(text, sizeof text, "%u ch, %u-bit (counter %u), %u Hz", wave.nChannels, wave.wBitsPerSample,
                  static_cast<unsigned>(counterBits), static_cast<unsigned>(wave.nSamplesPerSec));
    return text;
}

PhaseOutcome Outcome(PhaseResult result, std::string note)
{
    return {result, std::move(note)};
}

// The record of the device's active endpoint of one direction.
template <typename Stats, typename Read>
std::optional<Stats> ActiveRecord(sim::usb::Device& device, bool in, Read read)
{
    // Bit 0x80 of a USB endpoint address marks the device-to-host direction: 0x81 matches in, 0x01
    // does not. Feedback endpoints are passed over because one serving a render stream also points
    // to the host and could be taken for capture. An endpoint without a record does not end the
    // search.
    for (const sim::usb::EndpointModel& e : device.ActiveEndpoints())
        if (((e.bEndpointAddress & 0x80) != 0) == in && sim::usb::UsageTypeOf(e.bmAttributes) !=
                                                            sim::usb::UsageType::Feedback)
            if (std::optional<Stats> s = read(e.bEndpointAddress))
                return s;
    return std::nullopt;
}

}  // namespace

PhaseOutcome RunWaveRT(sim::usb::Device& device, bool capture, uint32_t seconds)
{
    const char* direction = capture ? "capture" : "render";
    bool deviceHas = DeviceHasDirection(device.Model(), capture);
    std::vector<std::u16string> links = sim::AudioEngine::FindInterfaces(capture);
    if (links.empty())
        return deviceHas ? Outcome(PhaseResult::Failed, std::string("the driver offers no ") + direction +
                                                            " interface for the device's " + direction + " stream")
                         : Outcome(PhaseResult::NotSupported, std::string("the device has no ") + direction +
                                                                  " stream");
    sim::AudioEngine engine;
    sim::AudioEngineOptions options;
    options.Capture = capture;
    NTSTATUS status = engine.OpenFilter(links[0]);
    if (NT_SUCCESS(status))
        status = engine.CreatePin(options);
    // STATUS_NOT_FOUND excuses the phase only when the model lacks the direction too; for a device
    // that has it, the same status goes on to the failure report below.
    if (status == STATUS_NOT_FOUND && !deviceHas) {
        engine.Close();
        return Outcome(PhaseResult::NotSupported, std::string("the device has no ") + direction + " stream");
    }
    ULONG counterBits = 0;
    if (NT_SUCCESS(status)) {
        const WAVEFORMATEX& wave = engine.Format();
        // The width depends on the pin's format, so it is worked out after CreatePin. Both ends
        // need it before Start, or the first frames could be checked against a different counter.
        counterBits = DeviceCounterBits(device.Model(), capture, wave.wBitsPerSample / 8);
        engine.SetCounterBits(counterBits);
        if (capture)
            device.SetCaptureCounterBits(static_cast<uint8_t>(counterBits));
        else
            device.SetRenderCheckBits(static_cast<uint8_t>(counterBits));
        status = engine.Start();
    }
    if (!NT_SUCCESS(status)) {
        char text[96];
        std::snprintf(text, sizeof text, "the audio engine could not start its %s stream: 0x%08X", direction,
                      static_cast<unsigned>(status));
        engine.Close();
        return Outcome(PhaseResult::Failed, text);
    }
    // A copy, because the format is still needed after the engine is closed.
    const WAVEFORMATEX wave = engine.Format();
    std::string format = Describe(wave, counterBits ? counterBits : wave.wBitsPerSample);
    std::printf("%s %u s of a counter pattern through the driver's WaveRT stream (%s):\n",
                capture ? "Recording" : "Playing", seconds, format.c_str());
    LARGE_INTEGER delay;
    // A negative value means relative time in units of 100 ns: 3 seconds become -30,000,000. The
    // cast comes first so that the product is computed in 64 bits.
    delay.QuadPart = -static_cast<LONGLONG>(seconds) * 10'000'000;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    device.AdvanceTo(KeQueryInterruptTime());
    // Both records and the engine's figures are taken before Stop, since ActiveRecord looks only
    // at endpoints that are active now.
    std::optional<sim::usb::RenderStats> played = ActiveRecord<sim::usb::RenderStats>(
        device, false, [&](uint8_t ep) { return device.Render(ep); });
    std::optional<sim::usb::CaptureStats> recorded = ActiveRecord<sim::usb::CaptureStats>(
        device, true, [&](uint8_t ep) { return device.Capture(ep); });
    sim::AudioEngineStats stats = engine.Stats();
    engine.Stop();
    engine.Close();
    // Both directions are reset whichever one ran, so a later phase does not inherit this counter
    // width.
    device.SetRenderCheckBits(0);
    device.SetCaptureCounterBits(0);

    // At 48000 Hz for 10 seconds 480000 frames are expected, and the verdicts below ask for at
    // least 456000 of them in order.
    uint64_t expected = uint64_t(wave.nSamplesPerSec) * seconds;
    char text[320];
    bool every;
    if (capture) {
        // A missing record is printed as a default one, but the test of recorded below still fails
        // the phase.
        sim::usb::CaptureStats c = recorded.value_or(sim::usb::CaptureStats{});
        std::printf("  the device sent %llu frames (%llu dropped); the engine read %llu frames, %llu of them in "
                    "counter order (%llu breaks), %llu overruns, %llu position errors\n",
                    (unsigned long long)c.framesProduced, (unsigned long long)c.framesDropped,
                    (unsigned long long)(stats.BytesRead / wave.nBlockAlign), (unsigned long long)stats.PatternFrames,
                    (unsigned long long)stats.PatternBreaks, (unsigned long long)stats.Overruns,
                    (unsigned long long)stats.PositionErrors);
        // Capture allows no break at all, and frames dropped by the device count against it as
        // much as overruns in the engine.
        every = recorded && stats.PatternFrames >= expected * 95 / 100 && stats.PatternBreaks == 0 &&
                stats.Overruns == 0 && stats.PositionErrors == 0 && c.framesDropped == 0;
        std::snprintf(text, sizeof text, "%s: %llu of %llu frames in counter order, %llu breaks", format.c_str(),
                      (unsigned long long)stats.PatternFrames, (unsigned long long)expected,
                      (unsigned long long)stats.PatternBreaks);
    } else {
        sim::usb::RenderStats r = played.value_or(sim::usb::RenderStats{});
        std::printf("  engine wrote %llu frames ahead of the position (%llu underruns); the device received %llu, "
                    "%llu of them in counter order (%llu breaks), underruns %llu, overruns %llu\n",
                    (unsigned long long)(stats.BytesWritten / wave.nBlockAlign), (unsigned long long)stats.Underruns,
                    (unsigned long long)r.framesReceived, (unsigned long long)r.patternFrames,
                    (unsigned long long)r.patternBreaks, (unsigned long long)r.underrunEvents,
                    (unsigned long long)r.overrunFrames);
        // The device plays silence until the first counter frames arrive,
        // and the counter may start anywhere in it: one break at the start.
        every = played && stats.Underruns == 0 && r.patternFrames >= expected * 95 / 100 && r.patternBreaks <= 1 &&
                r.overrunFrames == 0 && r.underrunEvents == 0;
        std::snprintf(text, sizeof text, "%s: %llu of %llu frames in counter order, %llu breaks, %llu underruns",
                      format.c_str(), (unsigned long long)r.patternFrames, (unsigned long long)expected,
                      (unsigned long long)r.patternBreaks, (unsigned long long)r.underrunEvents);
    }
    std::printf("  %s\n", every ? "the stream arrived in order, without a gap" : "FRAMES WERE LOST OR REORDERED");
    return Outcome(every ? PhaseResult::Passed : PhaseResult::Failed, text);
}
