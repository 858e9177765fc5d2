// Files of the simulated platform: CreateFileW on device paths.
//
// A path names a device the way the I/O manager resolves it: a device
// interface or other symbolic link in the forms "\\?\<link>" and
// "\\.\<link>", compared without regard to case; what follows the link from
// its "\" on ("\asio") becomes the file name the driver's IRP_MJ_CREATE sees.
// The machine has no file system, so any other path fails with
// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND.
//
// The handle belongs to the calling process. FILE_FLAG_OVERLAPPED makes it an
// overlapped handle (requests on it may complete after the call returns);
// without it, requests on the handle run one at a time and wait for their
// end. CloseHandle of the last handle sends IRP_MJ_CLEANUP in the closing
// thread and, with the last reference, IRP_MJ_CLOSE.
#pragma once

#include <ntdef.h>
#include <ntaccess.h>
#include <winbase.h>

#ifndef FILE_SHARE_READ
#define FILE_SHARE_READ 0x00000001
#endif
#ifndef FILE_SHARE_WRITE
#define FILE_SHARE_WRITE 0x00000002
#endif
#ifndef FILE_SHARE_DELETE
#define FILE_SHARE_DELETE 0x00000004
#endif

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_OVERLAPPED 0x40000000u

extern "C" {

// INVALID_HANDLE_VALUE on failure, with the error in GetLastError():
// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND for a path that names no
// device, ERROR_ACCESS_DENIED for a device being removed (or the driver's
// refusal with STATUS_DELETE_PENDING or STATUS_ACCESS_DENIED), otherwise the
// driver's create status mapped. A device is opened whatever the
// disposition; a disposition outside CREATE_NEW..TRUNCATE_EXISTING is
// ERROR_INVALID_PARAMETER. Success leaves the last error alone.
HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

}  // extern "C"
