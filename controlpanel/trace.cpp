/*
 * Registers the control panel's trace provider, publishes it through ClientTraceProvider, and
 * flattens wide text to ASCII for trace lines.
 */
#include "trace.h"

#include <windows.h>

WPP_PROVIDER CplTraceProvider = {
    "QVFL7ASIOCPL",
    // {3B7E52A1-C84F-4D26-9E13-70A5F2C61D94}
    {0x3B7E52A1, 0xC84F, 0x4D26, {0x9E, 0x13, 0x70, 0xA5, 0xF2, 0xC6, 0x1D, 0x94}},
    0,
    0,
    0,
};

void CplTraceStart()
{
    WppRegisterProvider(&CplTraceProvider);
    ClientTraceProvider = &CplTraceProvider;
}

void CplTraceStop()
{
    // Cleared before unregistering, the reverse of the start order, so the pointer does not name
    // an unregistered provider.
    ClientTraceProvider = nullptr;
    WppUnregisterProvider(&CplTraceProvider);
}

std::string CplTraceText(const WCHAR* text)
{
    if (text == nullptr)
        return "(null)";
    std::string out;
    for (; *text != 0; ++text) {
        WCHAR c = *text;
        // Trace lines only need to be readable: anything beyond ASCII shows as '?'.
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}
