// The I/O manager's entry points for the rest of the machine: user-mode
// file handles over device stacks, built-in drivers, counters and fault
// injection. Kernel code uses the Io* routines of <wdm.h> instead.
//
// Threads: every function here runs on a machine thread at PASSIVE_LEVEL
// (the calling thread's process is the one whose handle table is used).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <wdm.h>

namespace io {

// ---------------------------------------------------------------------------
// Files. A path names a device by one of its names: "\Device\<name>", a
// symbolic link ("\??\<link>", "\DosDevices\<link>", or the user-mode forms
// "\\?\<link>" and "\\.\<link>"), compared without regard to case. The
// longest name that matches a whole number of path components wins; the rest
// of the path, from its "\" on, becomes the file object's FileName with the
// caller's case kept (so "<interface link>\asio" opens FileName "\asio").
//
// IRP_MJ_CREATE goes to the top of the named device's stack in the calling
// thread. On success the calling process gets a handle to the file object;
// closing its last handle sends IRP_MJ_CLEANUP (in the closing thread), and
// the last reference going sends IRP_MJ_CLOSE. A failed create sends neither.

struct CreateOptions {
    ACCESS_MASK Access = GENERIC_READ | GENERIC_WRITE;
    ULONG ShareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE;
    bool Overlapped = false;         // false: FO_SYNCHRONOUS_IO, requests are serialised per file
    bool KernelHandle = false;       // OBJ_KERNEL_HANDLE: the handle goes to the system table
    KPROCESSOR_MODE RequestorMode = UserMode;
};

// STATUS_OBJECT_NAME_NOT_FOUND / STATUS_OBJECT_PATH_NOT_FOUND for a path
// that names no device; STATUS_DELETE_PENDING for a device being deleted or
// removed; otherwise the create's status.
NTSTATUS CreateFile(std::u16string_view path, const CreateOptions& options, HANDLE* handle);
inline NTSTATUS CreateFile(std::u16string_view path, HANDLE* handle)
{
    return CreateFile(path, CreateOptions{}, handle);
}

// The same on a given device (the create goes to the top of its stack), for
// tests and tools that hold the device rather than a name.
NTSTATUS CreateFileOnDevice(PDEVICE_OBJECT device, std::u16string_view fileName, const CreateOptions& options,
                            HANDLE* handle);

// A create relative to an open file, as the platform's RootDirectory of a
// file handle gives it (kernel streaming creates its pins so): the create
// goes to the top of the parent's device stack with FileName = name, taken
// as it is (it may carry binary create parameters), and RelatedFileObject =
// the parent's file object, which the new file object references until it
// goes.
NTSTATUS CreateFileRelative(HANDLE parent, std::u16string_view name, const CreateOptions& options, HANDLE* handle);

// Closes a handle of the calling process (ZwClose).
NTSTATUS CloseHandle(HANDLE handle);

// A request that was answered: its final status and Information.
struct IoResult {
    NTSTATUS Status = STATUS_SUCCESS;
    ULONG_PTR Information = 0;
};

// DeviceIoControl on a file handle. The request takes the shape the code's
// method asks for: METHOD_BUFFERED copies the input into a system buffer of
// max(in, out) bytes and, on success or a warning, copies Information bytes
// (never more than outLen) back; the direct methods describe the output
// buffer with an MDL; METHOD_NEITHER passes both user addresses.
//
// Synchronous (no completion): waits for a pending request and returns its
// final status; *returned gets the bytes copied back (0 on an error).
// With `completion` (an overlapped request): returns STATUS_PENDING when the
// driver pends, and completion(result) runs when the request completes, in
// the completing thread; a request that finishes at once returns its status
// and also calls completion before returning.
//
// tag names the request for CancelFileRequests (user mode passes its
// OVERLAPPED); requests without one are cancelled only by thread.
NTSTATUS DeviceIoControl(HANDLE handle, ULONG code, const void* in, ULONG inLen, void* out, ULONG outLen,
                         ULONG* returned, std::function<void(const IoResult&)> completion = {},
                         const void* tag = nullptr);

// Cancels (IoCancelIrp) the requests of a file handle that are still in
// progress: those issued by `thread` when it is not NULL, and of those only
// the one with `tag` when tag is not NULL. Each cancelled request completes
// as its driver decides. STATUS_INVALID_HANDLE for a handle that is not a
// file; otherwise success, with the number of requests cancelled in *count.
NTSTATUS CancelFileRequests(HANDLE handle, PETHREAD thread, const void* tag, ULONG* count);
// Requests issued on the file and not yet completed.
ULONG PendingFileRequests(HANDLE handle);

// Read and write on a file handle, with the device's buffering method.
NTSTATUS ReadFile(HANDLE handle, void* buffer, ULONG length, ULONG* transferred);
NTSTATUS WriteFile(HANDLE handle, const void* buffer, ULONG length, ULONG* transferred);

// The file object behind a handle of the calling process, referenced
// (ObDereferenceObject it), or NULL.
PFILE_OBJECT ReferenceFileObject(HANDLE handle);
// Whether the file was opened for synchronous I/O (FO_SYNCHRONOUS_IO), as
// fixed at its creation. Read this rather than FILE_OBJECT.Flags, which the
// last handle's close changes while requests may still be in flight.
bool IsSynchronousFile(PFILE_OBJECT file);

// ---------------------------------------------------------------------------
// Drivers that live in the platform itself (the root bus, the USB stack).
// The name is the driver object's, e.g. "\Driver\usbhub"; init runs at once,
// like a DriverEntry.
NTSTATUS CreateDriver(std::u16string_view name, PDRIVER_INITIALIZE init, PDRIVER_OBJECT* driver);
// Deletes a built-in driver object after its unload routine; its devices
// must be gone.
void DeleteDriver(PDRIVER_OBJECT driver);

// Driver objects for images: made by the PnP manager's loader.
PDRIVER_OBJECT CreateDriverObject(std::u16string_view name, std::u16string_view serviceKeyName);
void DeleteDriverObject(PDRIVER_OBJECT driver);
// Clears DO_DEVICE_INITIALIZING on the devices a DriverEntry created.
void FinishDriverEntry(PDRIVER_OBJECT driver);

// ---------------------------------------------------------------------------
// Device-object bookkeeping for the PnP manager.
void SetDeviceNode(PDEVICE_OBJECT pdo, void* node);
void* GetDeviceNode(PDEVICE_OBJECT device);          // NULL unless a PDO
PDEVICE_OBJECT GetLowestDevice(PDEVICE_OBJECT device);
// Open file objects on any device of the stack that holds `device`.
LONG OpenFilesOnStack(PDEVICE_OBJECT device);
// For a built-in driver whose record of a device lives as long as the
// device object (a bus driver's of its PDO): `freed` runs when the object's
// last reference goes, before its memory does, in the dereferencing thread.
void SetDeviceFreedCallback(PDEVICE_OBJECT device, void (*freed)(PDEVICE_OBJECT device));
// True once IoDeleteDevice was called for the device.
bool IsDeletePending(PDEVICE_OBJECT device);
// False when a device of the stack that holds `device` last reported a
// device power state below D0 with PoSetPowerState.
bool StackPoweredOn(PDEVICE_OBJECT device);
// Called (on a worker thread) when the last file object of a stack goes.
void SetStackIdleCallback(std::function<void(PDEVICE_OBJECT pdo)> callback);

// A symbolic link to a device object (device interfaces use these).
NTSTATUS CreateLink(std::u16string_view linkName, PDEVICE_OBJECT device);
void DeleteLink(std::u16string_view linkName);
PDEVICE_OBJECT LookupLink(std::u16string_view linkName);   // not referenced

// ---------------------------------------------------------------------------
// Sending a request down a stack and waiting for it, as the PnP and power
// managers do. The stack location is prepared by `setup`; Status starts as
// `initialStatus` (STATUS_NOT_SUPPORTED for PnP requests).
IoResult SendSynchronous(PDEVICE_OBJECT top, UCHAR major, UCHAR minor,
                         const std::function<void(PIO_STACK_LOCATION)>& setup,
                         NTSTATUS initialStatus = STATUS_NOT_SUPPORTED);

// ---------------------------------------------------------------------------
// Counters (since the process began) and fault injection.
// The pool tag of every IRP IoAllocateIrp makes.
constexpr ULONG IrpTag = POOL_TAG('I', 'r', 'p', ' ');

struct Counters {
    std::atomic<uint64_t> IrpsAllocated{0};
    std::atomic<uint64_t> IrpsFreed{0};
    std::atomic<uint64_t> CallDriver{0};
    std::atomic<uint64_t> Completions{0};
    std::atomic<uint64_t> CompletionRoutinesRun{0};
    std::atomic<uint64_t> Creates{0};
    std::atomic<uint64_t> Cleanups{0};
    std::atomic<uint64_t> Closes{0};
    std::atomic<uint64_t> DevicesCreated{0};
    std::atomic<uint64_t> DevicesDeleted{0};      // memory actually released
    std::atomic<uint64_t> WorkItemsQueued{0};
    std::atomic<uint64_t> ReserveIrps{0};         // cleanups and closes whose first allocation failed
};
Counters& GetCounters();
uint64_t LiveIrps();
uint64_t LiveDevices();
uint64_t LiveFileObjects();

// Fail the Nth IoAllocateIrp from now (1 = the next), once. Cleanup and
// close requests are never dropped: a failed allocation of theirs is taken
// from the reserve instead.
void FailNthIrpAllocation(uint64_t n);
// Fail IoCreateDevice from now on (true) or stop doing so.
void FailDeviceCreation(bool fail);

}  // namespace io
