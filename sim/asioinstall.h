// What an installer and a host do around an ASIO driver module: register it
// with its own DllRegisterServer, and find it in the machine's ASIO driver
// list. Called on a machine thread inside a simulated process.
#pragma once

#include <string>

#include <objbase.h>

namespace sim {

// Loads the module at its installed path in the calling process, calls its
// DllRegisterServer and unloads it again; true when that returned S_OK.
bool RegisterServer(const std::u16string& installedPath);

// The class ID under "SOFTWARE\ASIO\<name>" of HKEY_LOCAL_MACHINE, as a host
// reads its driver list.
bool FindAsioDriver(const std::u16string& name, CLSID* clsid);

}  // namespace sim
