// The driver image's own coverage, for the targets that load it as a module:
// the edges its inline 8-bit counters reached, apart from the stand-ins'.
// libFuzzer clears the counters before each input, so they are folded into
// a bitmap of our own after every input; the edges reached so far are
// printed after every power of two inputs and at exit, as
//   driver edges: <reached> of <all> (qvfl7audio.so), <inputs> inputs
// The counters are found in the loaded module's section table
// (__sancov_cntrs), read from its file: the section headers are not mapped.
#pragma once

#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fenlow::fuzz {

class DriverCoverage {
public:
    static DriverCoverage& Get()
    {
        static DriverCoverage* coverage = new DriverCoverage;
        return *coverage;
    }

    // At the end of each input, while the module is loaded. Not instrumented
    // itself: a comparison hook for each of the module's counters cost more
    // than the rest of a short input. Eight counters at a time; the words
    // are read with memcpy, as the section need not be aligned to them.
    __attribute__((no_sanitize("coverage"))) void AfterInput()
    {
        if (!Counters && !Find())
            return;
        size_t i = 0;
        for (; i + sizeof(uint64_t) <= Count; i += sizeof(uint64_t)) {
            uint64_t word;
            std::memcpy(&word, const_cast<const uint8_t*>(Counters) + i, sizeof(word));
            if (word != 0)
                Fold(i, sizeof(uint64_t));
        }
        Fold(i, Count - i);
        ++Inputs;
        if ((Inputs & (Inputs - 1)) == 0)
            Print();
    }

    size_t EdgesReached() const { return Reached; }
    size_t Edges() const { return Count; }

private:
    static constexpr const char* ModuleName = "qvfl7audio.so";

    __attribute__((no_sanitize("coverage"))) void Fold(size_t from, size_t n)
    {
        for (size_t i = from; i < from + n; ++i)
            if (Counters[i] && !Seen[i]) {
                Seen[i] = 1;
                ++Reached;
            }
    }

    void Print() const
    {
        std::fprintf(stderr, "driver edges: %zu of %zu (%s), %llu inputs\n", Reached, Count, ModuleName,
                     static_cast<unsigned long long>(Inputs));
    }

    struct Search {
        std::string Path;
        uintptr_t Base = 0;
    };

    static int FindModule(struct dl_phdr_info* info, size_t, void* context)
    {
        auto* search = static_cast<Search*>(context);
        const char* name = info->dlpi_name;
        size_t length = name ? std::strlen(name) : 0;
        size_t suffix = std::strlen(ModuleName);
        if (length < suffix || std::strcmp(name + length - suffix, ModuleName) != 0)
            return 0;
        search->Path = name;
        search->Base = info->dlpi_addr;
        return 1;
    }

    bool Find()
    {
        Search search;
        if (!dl_iterate_phdr(FindModule, &search))
            return false;
        std::ifstream file(search.Path, std::ios::binary);
        std::vector<char> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (image.size() < sizeof(Elf64_Ehdr))
            return false;
        Elf64_Ehdr header;
        std::memcpy(&header, image.data(), sizeof(header));
        if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum ||
            header.e_shoff + uint64_t(header.e_shnum) * sizeof(Elf64_Shdr) > image.size())
            return false;
        auto section = [&](size_t i) {
            Elf64_Shdr s;
            std::memcpy(&s, image.data() + header.e_shoff + i * sizeof(Elf64_Shdr), sizeof(s));
            return s;
        };
        const Elf64_Shdr names = section(header.e_shstrndx);
        for (size_t i = 0; i < header.e_shnum; ++i) {
            const Elf64_Shdr s = section(i);
            if (s.sh_name >= names.sh_size || names.sh_offset + names.sh_size > image.size())
                continue;
            const char* name = image.data() + names.sh_offset + s.sh_name;
            if (std::strncmp(name, "__sancov_cntrs", names.sh_size - s.sh_name) != 0)
                continue;
            Counters = reinterpret_cast<const volatile uint8_t*>(search.Base + s.sh_addr);
            Count = s.sh_size;
            Seen.assign(Count, 0);
            std::atexit([] { Get().Print(); });
            return true;
        }
        return false;
    }

    const volatile uint8_t* Counters = nullptr;
    size_t Count = 0;
    std::vector<uint8_t> Seen;
    size_t Reached = 0;
    uint64_t Inputs = 0;
};

}  // namespace fenlow::fuzz
