// Software tracing, shaped like the platform's WPP: a provider per
// deliverable with flags and a level that each trace point tests before
// anything is formatted.
#pragma once

#include <guiddef.h>
#include <ntdef.h>

#define TRACE_LEVEL_NONE 0
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_FATAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5

// One provider per deliverable. EnabledLevel and EnabledFlags are written by
// the trace session (the machine) and read by every trace point.
typedef struct _WPP_PROVIDER {
    const char* Name;
    GUID ControlGuid;
    volatile ULONG EnabledFlags;
    volatile UCHAR EnabledLevel;
    volatile UCHAR Registered;
} WPP_PROVIDER, *PWPP_PROVIDER;

extern "C" {
void WppRegisterProvider(PWPP_PROVIDER provider);
void WppUnregisterProvider(PWPP_PROVIDER provider);
void WppTraceMessage(PWPP_PROVIDER provider, UCHAR level, ULONG flags, const char* file, int line,
                     const char* function, const char* format, ...) __attribute__((format(printf, 7, 8)));
}

inline bool WppIsEnabled(const WPP_PROVIDER* provider, UCHAR level, ULONG flags)
{
    return provider->EnabledLevel >= level && (provider->EnabledFlags & flags) != 0;
}

// Trims a source path to its file name for trace lines.
constexpr const char* WppFileName(const char* path)
{
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\')
            name = p + 1;
    return name;
}

#define WPP_TRACE(provider, level, flags, ...)                                                       \
    do {                                                                                             \
        if (WppIsEnabled(&(provider), (level), (flags)))                                             \
            WppTraceMessage(&(provider), (level), (flags), WppFileName(__FILE__), __LINE__, __func__, \
                            __VA_ARGS__);                                                            \
    } while (0)
