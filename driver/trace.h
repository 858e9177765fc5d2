// Tracing of the kernel driver: one provider, trace points at information
// level sorted by flag. Callers trace a failure where it arises, once.
#pragma once

#include <wpp.h>

// Flags of the kernel driver's provider.
constexpr ULONG TraceFlagError = 0x1;
constexpr ULONG TraceFlagNotice = 0x2;
constexpr ULONG TraceFlagFlow = 0x4;
constexpr ULONG TraceFlagPower = 0x10;
constexpr ULONG TraceFlagDetail = 0x100;
constexpr ULONG TraceFlagControl = 0x400;
constexpr ULONG TraceFlagRenderCompletion = 0x800;

extern WPP_PROVIDER DriverTraceProvider;

#define TraceEvents(flags, ...) WPP_TRACE(DriverTraceProvider, TRACE_LEVEL_INFORMATION, (flags), __VA_ARGS__)
#define TraceError(...) TraceEvents(TraceFlagError, __VA_ARGS__)

#define WPP_INIT_TRACING(driverObject, registryPath) WppRegisterProvider(&DriverTraceProvider)
#define WPP_CLEANUP(driverObject) WppUnregisterProvider(&DriverTraceProvider)
