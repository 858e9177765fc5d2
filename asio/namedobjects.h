// The ASIO driver's named objects: those it shares with the control panel,
// and AsioHostMutex (one ASIO host system-wide, owned by the driver's window
// thread).
#pragma once

#include <windows.h>

#include "sharedobjects.h"

constexpr const WCHAR* AsioHostMutexName = WTEXT("Global\\{4C6A1D83-F29E-4B57-A0D3-6E85B2F14C70}");
