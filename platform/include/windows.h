// The user-mode interface of the simulated platform: one include for what
// the ASIO driver, the control panel and the device client library call.
// docs/usermode.md describes the machine underneath.
#pragma once

#include <ntdef.h>
#include <winerror.h>
#include <winnt.h>
#include <minwinbase.h>
#include <winbase.h>
#include <sysinfoapi.h>
#include <synchapi.h>
#include <fileapi.h>
#include <ioapiset.h>
#include <libloaderapi.h>
#include <processthreadsapi.h>
#include <winreg.h>
#include <winuser.h>
#include <shellapi.h>
#include <wingdi.h>
