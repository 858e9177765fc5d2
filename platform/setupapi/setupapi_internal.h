// Counters and fault injection of the SetupAPI stand-in, for tools and
// tests. They reset when a machine boots.
#pragma once

#include <cstdint>

#include <windows.h>

namespace setupapi {

enum class Call {
    GetClassDevs,
    EnumDeviceInfo,
    EnumDeviceInterfaces,
    GetDeviceInterfaceDetail,
    GetDeviceRegistryProperty,
    GetDeviceInstanceId,
};

// The next `count` calls of the function fail with error before they do
// anything (the output buffers are left alone).
void FailNext(Call call, DWORD error, int count = 1);
void ClearFailures();

struct Counters {
    uint64_t SetsCreated;
    uint64_t SetsDestroyed;
    uint64_t LiveSets;
    uint64_t InjectedFailures;
    uint64_t BadHandles;        // calls with a set handle that is not (or no longer) a set
};
Counters GetCounters();

}  // namespace setupapi
