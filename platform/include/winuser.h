// User32 of the simulated platform. So far only the case mapping of texts.
#pragma once

#include <ntdef.h>

extern "C" {

// In place, up to the terminator; returns lpsz. A pointer whose upper bits are
// zero carries one character in its low word instead, and the result carries
// that character mapped. The mapping is one-to-one for Latin, Greek and
// Cyrillic letters; other characters stay as they are.
LPWSTR WINAPI CharLowerW(LPWSTR lpsz);
LPWSTR WINAPI CharUpperW(LPWSTR lpsz);

}  // extern "C"
