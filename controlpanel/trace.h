// Tracing of the control panel: one provider, "QVFL7ASIOCPL", registered
// from the program's start to its end; the device client library traces
// through it too.
#pragma once

#include <string>

#include <wpp.h>

#include "clienttrace.h"

extern WPP_PROVIDER CplTraceProvider;

void CplTraceStart();
void CplTraceStop();

// UTF-8 of a wide text for a trace line's "%s".
std::string CplTraceText(const WCHAR* text);

#define TraceCpl(level, ...) WPP_TRACE(CplTraceProvider, (level), TraceFlagGeneral, __VA_ARGS__)
