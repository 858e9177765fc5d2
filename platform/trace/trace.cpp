#include "trace/tracelog.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include <wpp.h>

#include "machine/machine.h"
#include "machine/thread.h"

namespace trace {
namespace {

// Bounded, so a long soak keeps its memory flat.
constexpr size_t MaxKeptLines = 20000;

struct Session {
    std::mutex Lock;
    std::deque<Line> Kept;
    std::vector<PWPP_PROVIDER> Providers;
    uint8_t Level = TRACE_LEVEL_INFORMATION;
    uint32_t Flags = 0xFFFFFFFFu;
    bool Echo = false;
    std::function<void(const Line&)> Observer;

    Session()
    {
        const char* env = std::getenv("FENLOW_TRACE");
        Echo = env && *env && *env != '0';
    }
};

Session& TheSession()
{
    static Session* session = new Session;  // outlives every static destructor
    return *session;
}

const char* LevelName(uint8_t level)
{
    switch (level) {
    case TRACE_LEVEL_CRITICAL: return "CRIT";
    case TRACE_LEVEL_ERROR: return "ERROR";
    case TRACE_LEVEL_WARNING: return "WARN";
    case TRACE_LEVEL_INFORMATION: return "INFO";
    default: return "VERB";
    }
}

}  // namespace

void SetSessionLevel(uint8_t level, uint32_t flags)
{
    Session& s = TheSession();
    std::lock_guard<std::mutex> hold(s.Lock);
    s.Level = level;
    s.Flags = flags;
    for (PWPP_PROVIDER p : s.Providers) {
        p->EnabledLevel = level;
        p->EnabledFlags = flags;
    }
}

void SetEcho(bool echo)
{
    Session& s = TheSession();
    std::lock_guard<std::mutex> hold(s.Lock);
    s.Echo = echo;
}

void SetObserver(std::function<void(const Line&)> observer)
{
    Session& s = TheSession();
    std::lock_guard<std::mutex> hold(s.Lock);
    s.Observer = std::move(observer);
}

void UnregisterProvidersWithin(const void* begin, const void* end)
{
    Session& s = TheSession();
    std::lock_guard<std::mutex> hold(s.Lock);
    auto first = reinterpret_cast<uintptr_t>(begin);
    auto last = reinterpret_cast<uintptr_t>(end);
    std::erase_if(s.Providers, [&](PWPP_PROVIDER p) {
        auto at = reinterpret_cast<uintptr_t>(p);
        return at >= first && at < last;
    });
}

std::vector<Line> Lines()
{
    Session& s = TheSession();
    std::lock_guard<std::mutex> hold(s.Lock);
    return std::vector<Line>(s.Kept.begin(), s.Kept.end());
}

void Clear()
{
    Session& s = TheSession();
    std::lock_guard<std::mutex> hold(s.Lock);
    s.Kept.clear();
}

size_t Count(const std::string& text)
{
    Session& s = TheSession();
    std::lock_guard<std::mutex> hold(s.Lock);
    size_t n = 0;
    for (const Line& l : s.Kept)
        if (l.Text.find(text) != std::string::npos)
            ++n;
    return n;
}

bool Contains(const std::string& text) { return Count(text) != 0; }

}  // namespace trace

using namespace trace;

extern "C" void WppRegisterProvider(PWPP_PROVIDER provider)
{
    Session& s = TheSession();
    std::lock_guard<std::mutex> hold(s.Lock);
    for (PWPP_PROVIDER p : s.Providers)
        if (p == provider)
            return;
    s.Providers.push_back(provider);
    provider->EnabledLevel = s.Level;
    provider->EnabledFlags = s.Flags;
    provider->Registered = 1;
}

extern "C" void WppUnregisterProvider(PWPP_PROVIDER provider)
{
    Session& s = TheSession();
    std::lock_guard<std::mutex> hold(s.Lock);
    for (auto it = s.Providers.begin(); it != s.Providers.end(); ++it) {
        if (*it == provider) {
            s.Providers.erase(it);
            break;
        }
    }
    provider->EnabledLevel = 0;
    provider->EnabledFlags = 0;
    provider->Registered = 0;
}

extern "C" void WppTraceMessage(PWPP_PROVIDER provider, UCHAR level, ULONG flags, const char* file, int line,
                                const char* function, const char* format, ...)
{
    // The session's buffers are the trace service's, not the caller's memory.
    machine::SystemServiceScope service;
    char message[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);

    Line l;
    l.Provider = provider->Name ? provider->Name : "?";
    l.Level = level;
    l.Flags = flags;
    l.TimeHns = machine::Machine::Current() ? machine::Now() : 0;
    char prefix[256];
    snprintf(prefix, sizeof(prefix), "%s:%d %s: ", file, line, function);
    l.Text = std::string(prefix) + message;

    Session& s = TheSession();
    std::function<void(const Line&)> observer;
    {
        std::lock_guard<std::mutex> hold(s.Lock);
        if (s.Echo)
            fprintf(stderr, "[%10.6f] %s %-5s %s\n", l.TimeHns / 1e7, l.Provider.c_str(), LevelName(level),
                    l.Text.c_str());
        s.Kept.push_back(l);
        if (s.Kept.size() > MaxKeptLines)
            s.Kept.pop_front();
        observer = s.Observer;
    }
    if (observer)
        observer(l);
}
