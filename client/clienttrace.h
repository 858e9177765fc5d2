// Tracing of the device client library. The library is part of the ASIO
// driver and of the control panel and traces through the provider of the
// program that contains it, which that program sets at its start (nothing is
// traced while it is null). Trace points use the standard levels and the one
// flag TraceFlagGeneral.
#pragma once

#include <wpp.h>

constexpr ULONG TraceFlagGeneral = 0x1;

extern PWPP_PROVIDER ClientTraceProvider;

#define ClientTrace(level, ...)                                                        \
    do {                                                                               \
        if (ClientTraceProvider != nullptr)                                            \
            WPP_TRACE(*ClientTraceProvider, (level), TraceFlagGeneral, __VA_ARGS__);   \
    } while (0)
#define ClientTraceError(...) ClientTrace(TRACE_LEVEL_ERROR, __VA_ARGS__)
