// The machine's trace session: it enables every provider that registers and
// keeps the lines they write, for tests to read and tools to print.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace trace {

struct Line {
    std::string Provider;
    uint8_t Level;
    uint32_t Flags;
    uint64_t TimeHns;   // machine clock when written
    std::string Text;   // "file:line function: message"
};

// Level and flags given to every provider that registers from now on (and to
// those registered already). Default: information level, every flag.
void SetSessionLevel(uint8_t level, uint32_t flags);

// Print lines to stderr as they arrive (also turned on by FENLOW_TRACE=1).
void SetEcho(bool echo);

// An optional observer, called for each line after it is kept.
void SetObserver(std::function<void(const Line&)> observer);

// Drops the providers that live in [begin, end): the loader calls it for a
// module it unloads, as a process's providers end with the process.
void UnregisterProvidersWithin(const void* begin, const void* end);

std::vector<Line> Lines();
void Clear();

// True when some kept line contains text.
bool Contains(const std::string& text);
size_t Count(const std::string& text);

}  // namespace trace
