// Allocations against frees during one input, for the targets that run the
// machine. libFuzzer runs an input again when it made more allocations than
// frees (counted in every thread), and when the second run does too, scans
// the whole heap for leaks: an input that leaves the machine as it found it
// costs one run, one that grows a list or a cache two runs and a scan.
//
// With FENLOW_FUZZ_ALLOCS=1 in the environment, each input that ends with
// more allocations than frees prints the counts and, per allocation site
// (the innermost frames of its stack), the blocks it allocated there and
// kept less those of the site it freed; "scan" marks a second run that was
// unbalanced too. FENLOW_FUZZ_ALLOCS_DIR=<dir> also writes each of those
// inputs there (scan-<n>), to replay.
#pragma once

#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fenlow::fuzz {

class AllocationBalance {
public:
    static AllocationBalance& Get()
    {
        static AllocationBalance* balance = new AllocationBalance;
        return *balance;
    }

    void Begin(const uint8_t* data, size_t size)
    {
        if (!On)
            return;
        uint64_t hash = 1469598103934665603ull ^ size;
        for (size_t i = 0; i < size; ++i)
            hash = (hash ^ data[i]) * 1099511628211ull;
        Rerun = hash == LastHash && LastUnbalanced;
        LastHash = hash;
        Data = data;
        Size = size;
        Mallocs = 0;
        Frees = 0;
        ++Input;
        Active = true;
    }

    void End()
    {
        if (!On)
            return;
        Active = false;
        const long mallocs = Mallocs, frees = Frees;
        LastUnbalanced = mallocs > frees;
        if (!LastUnbalanced)
            return;
        ++Unbalanced;
        if (Rerun)
            ++Scans;
        std::fprintf(stderr, "allocation balance: input %lu: %ld allocations, %ld frees (%lu unbalanced, %lu scans)%s\n",
                     Input, mallocs, frees, Unbalanced, Scans, Rerun ? " scan" : "");
        if (Rerun)
            Write();
        for (size_t i = 0; i < SiteSlots; ++i) {
            const Site& site = Sites[i];
            if (site.Input != Input || site.Net == 0 || !site.Sample)
                continue;
            std::fprintf(stderr, "  %+ld at", site.Net.load());
            Print(site.Sample);
        }
    }

private:
    static constexpr size_t SiteSlots = 1 << 16;
    static constexpr size_t SiteFrames = 10;
    static constexpr int Frames = 5;

    struct Site {
        std::atomic<uint64_t> Key{0};
        std::atomic<long> Net{0};               // during input Input
        std::atomic<unsigned long> Input{0};
        void* Sample = nullptr;
    };

    AllocationBalance()
    {
        const char* env = std::getenv("FENLOW_FUZZ_ALLOCS");
        On = env && *env && *env != '0';
        if (!On)
            return;
        Sites = new Site[SiteSlots];
        __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
    }

    void Write() const
    {
        const char* dir = std::getenv("FENLOW_FUZZ_ALLOCS_DIR");
        if (!dir)
            return;
        char path[4096];
        std::snprintf(path, sizeof(path), "%s/scan-%lu", dir, Scans);
        if (FILE* f = std::fopen(path, "wb")) {
            std::fwrite(Data, 1, Size, f);
            std::fclose(f);
        }
    }

    static uint64_t SiteKey(const volatile void* block)
    {
        void* trace[SiteFrames];
        int thread = 0;
        const size_t depth = __asan_get_alloc_stack(const_cast<void*>(block), trace, SiteFrames, &thread);
        uint64_t key = 1469598103934665603ull;
        for (size_t i = 0; i < depth; ++i)
            key = (key ^ reinterpret_cast<uintptr_t>(trace[i])) * 1099511628211ull;
        return key | 1;
    }

    // The site's slot, counted from zero in this input.
    Site* Count(const volatile void* block, long delta)
    {
        const uint64_t key = SiteKey(block);
        for (size_t i = key % SiteSlots, n = 0; n < SiteSlots; i = (i + 1) % SiteSlots, ++n) {
            uint64_t expected = 0;
            Site& s = Sites[i];
            if (s.Key.load() != key && !s.Key.compare_exchange_strong(expected, key) && expected != key)
                continue;
            if (s.Input.exchange(Input) != Input)
                s.Net = 0;
            s.Net += delta;
            if (!s.Sample)
                s.Sample = const_cast<void*>(block);
            return &s;
        }
        return nullptr;
    }

    static void OnMalloc(const volatile void* block, size_t)
    {
        AllocationBalance& b = Get();
        if (!b.Active)
            return;
        ++b.Mallocs;
        b.Count(block, +1);
    }

    static void OnFree(const volatile void* block)
    {
        AllocationBalance& b = Get();
        if (!b.Active)
            return;
        ++b.Frees;
        if (block && __sanitizer_get_ownership(block))
            b.Count(block, -1);
    }

    // The first frames of the block's allocation stack outside the allocators.
    static void Print(void* block)
    {
        void* trace[24];
        int thread = 0;
        const size_t depth = __asan_get_alloc_stack(block, trace, 24, &thread);
        int shown = 0;
        for (size_t f = 0; f < depth && shown < Frames; ++f) {
            char file[512], function[512];
            __sanitizer_symbolize_pc(trace[f], "%s:%l", file, sizeof(file));
            __sanitizer_symbolize_pc(trace[f], "%f", function, sizeof(function));
            if (Allocator(function) || std::strstr(file, "/c++/"))
                continue;
            const char* tail = file;
            for (const char* top : {"/platform/", "/driver/", "/sim/", "/fuzz/"})
                if (const char* t = std::strstr(file, top)) {
                    tail = t + 1;
                    break;
                }
            std::fprintf(stderr, "%s %s %.80s", shown ? "\n      <" : "", tail, function);
            ++shown;
        }
        std::fprintf(stderr, "\n");
    }

    static bool Allocator(const char* function)
    {
        for (const char* skip : {"__sanitizer", "__asan", "operator new", "malloc", "calloc", "realloc",
                                 "aligned_alloc", "pool::(anonymous"})
            if (std::strstr(function, skip))
                return true;
        return false;
    }

    bool On = false;
    std::atomic<bool> Active{false};
    std::atomic<long> Mallocs{0};
    std::atomic<long> Frees{0};
    unsigned long Input = 0;
    unsigned long Unbalanced = 0;
    unsigned long Scans = 0;
    uint64_t LastHash = 0;
    bool LastUnbalanced = false;
    bool Rerun = false;
    const uint8_t* Data = nullptr;
    size_t Size = 0;
    Site* Sites = nullptr;   // only when on: a scan of the heap need not read it otherwise
};

// Declared first in LLVMFuzzerTestOneInput, so that it ends after the
// input's locals, as libFuzzer's own count does.
class BalanceScope {
public:
    BalanceScope(const uint8_t* data, size_t size) { AllocationBalance::Get().Begin(data, size); }
    ~BalanceScope() { AllocationBalance::Get().End(); }
    BalanceScope(const BalanceScope&) = delete;
    BalanceScope& operator=(const BalanceScope&) = delete;
};

}  // namespace fenlow::fuzz
