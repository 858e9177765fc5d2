/*
 * Creates or opens the mutex, unowned and with an inheritable handle, under a descriptor parsed
 * from text.
 */
#include "sharedobjects.h"

#include <sddl.h>

HANDLE CreateDeviceAccessMutex()
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(DeviceAccessMutexSddl, SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, TRUE};
    HANDLE mutex = CreateMutexExW(&attributes, DeviceAccessMutexName, 0, DeviceAccessMutexRights);
    // LocalFree may disturb the last error, so the creation's result, ERROR_ALREADY_EXISTS
    // included, is carried across it.
    DWORD error = GetLastError();
    LocalFree(descriptor);
    SetLastError(error);
    return mutex;
}
