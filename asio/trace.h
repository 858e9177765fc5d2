// Tracing of the ASIO driver: one provider, "QVFL7ASIO", registered while a
// driver object lives and around the registration calls. Each user counts:
// the provider stays registered until the last one has stopped, so a
// registration call in a host's process does not silence the driver object.
#pragma once

#include <string>

#include <wpp.h>

// TraceFlagGeneral, and the provider the device client library traces through.
#include "clienttrace.h"

extern WPP_PROVIDER AsioTraceProvider;

void AsioTraceStart();
void AsioTraceStop();

// UTF-8 of a wide text for a trace line's "%s"; "(null)" for null.
std::string TraceText(const WCHAR* text);

#define TraceAsio(level, ...) WPP_TRACE(AsioTraceProvider, (level), TraceFlagGeneral, __VA_ARGS__)
