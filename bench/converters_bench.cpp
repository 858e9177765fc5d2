// The sample-format converters per block of frames, as ratios to loops timed
// in the same iteration. Counters:
//   vs_sse2     converter time / a hand-written SSE2 loop that gives the same
//               bytes (bench/converters_reference.h); equal channel counts only
//   vs_memcpy   converter time / memcpy time for the destination's bytes
//   frames      frames per block
// One iteration runs CallsPerSpan blocks through each; the time columns
// count only the converter's spans and say nothing across machines.
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "converters.h"
#include "converters_reference.h"

namespace {

constexpr size_t SampleBytes[] = {2, 3, 4, 4};
const char* const FmtName[] = {"PCM16", "PCM24", "PCM32", "float"};
constexpr ULONG BlockFrames = 1024;
// Calls per timed span, so that the clock's own cost stays small.
constexpr int CallsPerSpan = 8;

using Clock = std::chrono::steady_clock;

// A sine near full scale in the given format, through the converters
// themselves (float domain, float source).
std::vector<UCHAR> Signal(ULONG format, size_t samples, float amplitude = 0.9f)
{
    std::vector<float> f(samples);
    for (size_t i = 0; i < samples; ++i)
        f[i] = amplitude * std::sin(0.01f * static_cast<float>(i));
    std::vector<UCHAR> out(samples * SampleBytes[format]);
    SampleConverterTable[SampleFormatCount * (SampleFormatCount + format) + 3].Convert(
        out.data(), 1, f.data(), 1, static_cast<ULONG>(samples));
    return out;
}

void RunConverter(benchmark::State& state, ULONG entry, bool mix, ULONG dstChannels, ULONG srcChannels)
{
    const ULONG dst = (entry / SampleFormatCount) % SampleFormatCount;
    const ULONG src = entry % SampleFormatCount;
    const SampleFrameLoop loop = mix ? SampleConverterTable[entry].Mix : SampleConverterTable[entry].Convert;
    const std::vector<UCHAR> source = Signal(src, size_t{BlockFrames} * srcChannels);
    const std::vector<UCHAR> silence(size_t{BlockFrames} * dstChannels * SampleBytes[dst], 0);
    const std::vector<UCHAR> start = Signal(dst, size_t{BlockFrames} * dstChannels);
    std::vector<UCHAR> destination = start;
    std::vector<UCHAR> copy(silence.size());
    const size_t samples = size_t{BlockFrames} * dstChannels;
    const reference::SpanLoop sse2 = dstChannels == srcChannels ? reference::Sse2Loop(entry, mix) : nullptr;
    std::vector<UCHAR> referenceOut = start;
    if (sse2) {
        // The reference must give the converter's bytes, or the ratio compares
        // different work: check it on a signal that saturates.
        const std::vector<UCHAR> loud = Signal(src, size_t{BlockFrames} * srcChannels, 1.3f);
        std::vector<UCHAR> a = start, b = start;
        loop(a.data(), dstChannels, loud.data(), srcChannels, BlockFrames);
        sse2(b.data(), loud.data(), samples);
        if (a != b) {
            state.SkipWithError("the SSE2 reference gives other bytes than the converter");
            return;
        }
    }

    Clock::duration converting{}, copying{}, referencing{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < CallsPerSpan; ++i) {
            loop(destination.data(), dstChannels, source.data(), srcChannels, BlockFrames);
            benchmark::ClobberMemory();
        }
        auto t1 = Clock::now();
        for (int i = 0; i < CallsPerSpan; ++i) {
            memcpy(copy.data(), silence.data(), copy.size());
            benchmark::ClobberMemory();
        }
        auto t2 = Clock::now();
        if (sse2) {
            for (int i = 0; i < CallsPerSpan; ++i) {
                sse2(referenceOut.data(), source.data(), samples);
                benchmark::ClobberMemory();
            }
        }
        auto t3 = Clock::now();
        converting += t1 - t0;
        copying += t2 - t1;
        referencing += t3 - t2;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        // Mixes keep adding into the same block: each span starts from the
        // same signal, outside the timed part.
        if (mix) {
            memcpy(destination.data(), start.data(), start.size());
            memcpy(referenceOut.data(), start.data(), start.size());
        }
    }
    benchmark::DoNotOptimize(destination.data());
    benchmark::DoNotOptimize(copy.data());
    benchmark::DoNotOptimize(referenceOut.data());
    state.counters["vs_memcpy"] =
        copying.count() ? static_cast<double>(converting.count()) / static_cast<double>(copying.count()) : 0.0;
    if (sse2 && referencing.count())
        state.counters["vs_sse2"] = static_cast<double>(converting.count()) / static_cast<double>(referencing.count());
    state.counters["frames"] = BlockFrames;
}

// Every entry's two loops with equal channel counts (one span per block),
// and a few with differing counts (frame by frame).
const bool Registered = [] {
    for (ULONG entry = 0; entry < SampleConverterTableSize; ++entry) {
        const ULONG dst = (entry / SampleFormatCount) % SampleFormatCount;
        const ULONG src = entry % SampleFormatCount;
        const std::string pair = std::string(entry >= 16 ? "float/" : "integer/") + FmtName[dst] + "<-" + FmtName[src];
        for (bool mix : {false, true}) {
            benchmark::RegisterBenchmark((std::string(mix ? "mix/" : "convert/") + pair + "/2ch").c_str(), RunConverter,
                                         entry, mix, 2u, 2u)
                ->UseManualTime();
        }
    }
    struct Uneven {
        ULONG Entry;
        bool Mix;
    };
    for (Uneven u : {Uneven{5, true}, Uneven{19, true}, Uneven{28, false}, Uneven{10, false}}) {
        const ULONG dst = (u.Entry / SampleFormatCount) % SampleFormatCount;
        const ULONG src = u.Entry % SampleFormatCount;
        const std::string pair =
            std::string(u.Entry >= 16 ? "float/" : "integer/") + FmtName[dst] + "<-" + FmtName[src];
        benchmark::RegisterBenchmark((std::string(u.Mix ? "mix/" : "convert/") + pair + "/2ch_into_8ch").c_str(),
                                     RunConverter, u.Entry, u.Mix, 8u, 2u)
            ->UseManualTime();
    }
    return true;
}();

}  // namespace

