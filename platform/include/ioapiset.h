// Device I/O control of the simulated platform, synchronous and overlapped.
//
// DeviceIoControl sends IRP_MJ_DEVICE_CONTROL to the top of the handle's
// device stack in the calling thread, shaped as the code's method asks
// (METHOD_BUFFERED: one system buffer of max(in, out) bytes; output is
// copied back on success or a warning, never on an error). Results:
// - success: TRUE, *lpBytesReturned = the bytes copied back;
// - a warning (STATUS_BUFFER_OVERFLOW): FALSE with ERROR_MORE_DATA, and the
//   data and *lpBytesReturned are there all the same;
// - an error: FALSE, the status mapped to a Win32 error, 0 bytes.
// On a synchronous handle the call waits for a request the driver pends.
// On an overlapped handle with an OVERLAPPED, a pended request returns FALSE
// with ERROR_IO_PENDING: the request goes on, its buffers and the OVERLAPPED
// must stay valid until it completes (GetOverlappedResult), and hEvent is
// reset when the request is issued and set when it completes. A request that
// completes at once is reported at once (and hEvent is set) as on a
// synchronous handle. Without an OVERLAPPED on an overlapped handle the call
// waits for the end.
//
// Requests still pending when the handle's last handle closes are cancelled
// first (IRP_MJ_CLEANUP follows), as the platform cancels a file's requests.
#pragma once

#include <ntdef.h>
#include <minwinbase.h>
#include <winbase.h>

extern "C" {

// lpBytesReturned may be NULL only with an OVERLAPPED.
BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped);

// The result of an overlapped request: with bWait it waits for the request
// to complete (on hEvent, or on the request itself when hEvent is NULL);
// without it a request still in progress gives FALSE with
// ERROR_IO_INCOMPLETE. The final status maps as DeviceIoControl's does.
BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait);

// Cancels the calling thread's pending requests on the handle (TRUE also
// when there are none). Cancelled requests complete with the driver's
// answer to the cancel, usually STATUS_CANCELLED (ERROR_OPERATION_ABORTED).
BOOL WINAPI CancelIo(HANDLE hFile);
// Cancels the handle's pending requests of every thread, or only the one
// issued with lpOverlapped; FALSE with ERROR_NOT_FOUND when none was found.
BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);

}  // extern "C"
