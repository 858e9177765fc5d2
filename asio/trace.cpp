/*
 * Keeps one trace provider registered while at least one user has started tracing and not yet
 * stopped, and turns wide text into UTF-8 for trace lines. The user count and the registration
 * change together under one lock.
 */
#include "trace.h"

#include <mutex>

WPP_PROVIDER AsioTraceProvider = {
    "QVFL7ASIO",
    // {6E1C4B27-93A5-4D08-B6F2-1A7D30C95E84}
    {0x6E1C4B27, 0x93A5, 0x4D08, {0xB6, 0xF2, 0x1A, 0x7D, 0x30, 0xC9, 0x5E, 0x84}},
    0,
    0,
    0,
};

namespace {

std::mutex TraceLock;
unsigned TraceUsers = 0;    // guarded by TraceLock

}  // namespace

void AsioTraceStart()
{
    std::lock_guard<std::mutex> hold(TraceLock);
    if (TraceUsers++ == 0)
        WppRegisterProvider(&AsioTraceProvider);
}

void AsioTraceStop()
{
    std::lock_guard<std::mutex> hold(TraceLock);
    // An extra stop leaves the count at zero instead of wrapping it round.
    if (TraceUsers > 0 && --TraceUsers == 0)
        WppUnregisterProvider(&AsioTraceProvider);
}

std::string TraceText(const WCHAR* text)
{
    if (text == nullptr)
        return "(null)";
    std::string out;
    for (; *text != 0; ++text) {
        char32_t c = *text;
        // A nonzero unit is followed at least by the terminator, so text[1] can be read. D83D DE00
        // gives 10000 + F400 + 200 = 1F600, written as F0 9F 98 80.
        if (c >= 0xD800 && c < 0xDC00 && text[1] >= 0xDC00 && text[1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[1] - 0xDC00);
            ++text;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}
