// File objects: create, cleanup and close, and the requests issued on them.
//
// A file object refers to the device its path named (DEVICE_OBJECT.
// ReferenceCount and one object reference) from its creation until it goes.
// IRP_MJ_CLEANUP is sent once, when the last handle closes; IRP_MJ_CLOSE
// when the last reference goes. Neither is sent for a failed create.
#include <algorithm>
#include <atomic>
#include <list>
#include <memory>

#include "ke/irql.h"
#include "io/iointernal.h"
#include "io/objects.h"
#include "machine/thread.h"

namespace io {

namespace {

// A request issued on a file and not yet completed. A canceller marks it
// before it lets go of PendingLock, and the completion then leaves the IRP
// to the last canceller to free, so IoCancelIrp never sees a freed IRP.
struct PendingRequest {
    PIRP Irp = nullptr;
    PETHREAD Thread = nullptr;
    const void* Tag = nullptr;
    int Cancellers = 0;
    bool Completed = false;
};

struct FilePrivate {
    std::u16string FileName;
    bool Created = false;        // IRP_MJ_CREATE succeeded
    bool CleanupSent = false;
    bool Synchronous = false;    // FO_SYNCHRONOUS_IO, fixed at creation
    KEVENT SyncLock;             // synchronous files: one request at a time
    std::mutex PendingLock;      // a leaf: held for list bookkeeping only
    std::list<PendingRequest> Pending;
};

struct FileBody {
    FILE_OBJECT Object;
    FilePrivate* Private;
};

FilePrivate* PrivateOf(PFILE_OBJECT file)
{
    return reinterpret_cast<FileBody*>(file)->Private;
}

std::atomic<uint64_t> LiveFiles{0};

// Sends a request on a file object and waits for its end. The stack
// location is prepared by `setup`; `holdReference` says whether the request
// takes a file reference of its own (not for the close).
IoResult SendFileRequestAndWait(PFILE_OBJECT file, UCHAR major, bool holdReference,
                                const std::function<void(PIRP, PIO_STACK_LOCATION)>& setup)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
    // Cleanup and close are never dropped: the driver must see both, or what
    // it keeps per file stays behind.
    bool mustSucceed = major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE;
    PIRP irp = mustSucceed ? AllocateIrpMustSucceed(top->StackSize) : IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
        ObDereferenceObject(top);
        return IoResult{STATUS_INSUFFICIENT_RESOURCES, 0};
    }
    struct Waiter {
        KEVENT Done;
        IoResult Result;
    } waiter;
    KeInitializeEvent(&waiter.Done, NotificationEvent, FALSE);

    auto* context = new RequestContext;
    context->File = file;
    context->HoldsFileReference = holdReference;
    context->FileCompletion = [&waiter](const IoResult& result) {
        waiter.Result = result;
        KeSetEvent(&waiter.Done, IO_NO_INCREMENT, FALSE);
    };
    if (holdReference)
        ObReferenceObject(file);
    irp->Tail.Overlay.AuxiliaryBuffer = reinterpret_cast<PCHAR>(context);
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->Tail.Overlay.OriginalFileObject = file;
    irp->RequestorMode = KernelMode;
    irp->Flags = IRP_SYNCHRONOUS_API;
    irp->AllocationFlags |= IrpThreaded | IrpFileRequest;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->FileObject = file;
    if (setup)
        setup(irp, stack);
    IoCallDriver(top, irp);
    // A driver that answers without completing would leave the IRP pointing
    // at this frame: the wait makes that a reported deadlock instead.
    KeWaitForSingleObject(&waiter.Done, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(top);
    return waiter.Result;
}

void SendCleanup(PFILE_OBJECT file)
{
    machine::SystemServiceScope service;
    FilePrivate* p = PrivateOf(file);
    if (!p->Created || p->CleanupSent)
        return;
    p->CleanupSent = true;
    GetCounters().Cleanups++;
    SendFileRequestAndWait(file, IRP_MJ_CLEANUP, true, {});
    // Requests still in flight on other threads hold the file: the flag is
    // set atomically, and the stand-in itself never reads Flags after the
    // creation (IsSynchronousFile).
    std::atomic_ref<ULONG>(file->Flags).fetch_or(FO_CLEANUP_COMPLETE);
}

void DeleteFileObjectBody(void* body)
{
    machine::SystemServiceScope service;
    auto* file = static_cast<PFILE_OBJECT>(body);
    FilePrivate* p = PrivateOf(file);
    if (p->Created) {
        if (KeGetCurrentIrql() > PASSIVE_LEVEL)
            KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), reinterpret_cast<ULONG_PTR>(file), 0, 0);
        GetCounters().Closes++;
        SendFileRequestAndWait(file, IRP_MJ_CLOSE, false, {});
    }
    PDEVICE_OBJECT device = file->DeviceObject;
    PFILE_OBJECT related = file->RelatedFileObject;
    file->RelatedFileObject = nullptr;
    delete p;
    reinterpret_cast<FileBody*>(file)->Private = nullptr;
    LiveFiles--;
    DereferenceDeviceForFile(device);
    if (related)
        ObDereferenceObject(related);
}

PFILE_OBJECT NewFileObject(PDEVICE_OBJECT device, std::u16string_view name, const CreateOptions& options)
{
    void* body = NewIoObject(ObjectKind::File, sizeof(FileBody), DeleteFileObjectBody);
    if (!body)
        return nullptr;
    auto* f = static_cast<FileBody*>(body);
    f->Private = new FilePrivate;
    f->Private->FileName = std::u16string(name);
    KeInitializeEvent(&f->Private->SyncLock, SynchronizationEvent, TRUE);
    PFILE_OBJECT file = &f->Object;
    file->Type = IO_TYPE_FILE;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;
    file->FileName.Buffer = f->Private->FileName.empty() ? nullptr : f->Private->FileName.data();
    file->FileName.Length = static_cast<USHORT>(f->Private->FileName.size() * sizeof(WCHAR));
    file->FileName.MaximumLength = file->FileName.Length;
    file->Flags = options.Overlapped ? 0 : FO_SYNCHRONOUS_IO;
    f->Private->Synchronous = !options.Overlapped;
    file->ReadAccess = (options.Access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) ? TRUE : FALSE;
    file->WriteAccess = (options.Access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) ? TRUE : FALSE;
    file->SharedRead = (options.ShareAccess & FILE_SHARE_READ) ? TRUE : FALSE;
    file->SharedWrite = (options.ShareAccess & FILE_SHARE_WRITE) ? TRUE : FALSE;
    ReferenceDeviceForFile(device);
    LiveFiles++;
    return file;
}

// Opens a file object on a device (referenced by the caller) and sends the
// create to the top of its stack; related, when given, becomes the new
// file's RelatedFileObject (referenced by it).
NTSTATUS OpenFileOnDevice(PDEVICE_OBJECT device, std::u16string_view rest, const CreateOptions& options,
                          PFILE_OBJECT* out, PFILE_OBJECT related = nullptr)
{
    *out = nullptr;
    if (IsDeletePending(device))
        return STATUS_DELETE_PENDING;
    PFILE_OBJECT file = NewFileObject(device, rest, options);
    if (!file)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (related) {
        ObReferenceObject(related);
        file->RelatedFileObject = related;
    }

    IO_SECURITY_CONTEXT security{};
    security.DesiredAccess = options.Access;
    GetCounters().Creates++;
    IoResult result = SendFileRequestAndWait(file, IRP_MJ_CREATE, true, [&](PIRP irp, PIO_STACK_LOCATION stack) {
        irp->RequestorMode = options.RequestorMode;
        irp->Flags |= IRP_CREATE_OPERATION;
        stack->Parameters.Create.SecurityContext = &security;
        stack->Parameters.Create.Options =
            (FILE_OPEN << 24) | (options.Overlapped ? 0 : FILE_SYNCHRONOUS_IO_NONALERT) | FILE_NON_DIRECTORY_FILE;
        stack->Parameters.Create.ShareAccess = static_cast<USHORT>(options.ShareAccess);
    });
    if (!NT_SUCCESS(result.Status)) {
        ObDereferenceObject(file);   // never created: no cleanup, no close
        return result.Status;
    }
    PrivateOf(file)->Created = true;
    *out = file;
    return STATUS_SUCCESS;
}

// Opens a file object on the device `path` names.
NTSTATUS OpenFileObject(std::u16string_view path, const CreateOptions& options, PFILE_OBJECT* out)
{
    *out = nullptr;
    PDEVICE_OBJECT device = nullptr;
    std::u16string rest;
    NTSTATUS status = ResolvePath(path, &device, &rest);
    if (!NT_SUCCESS(status))
        return status;
    status = OpenFileOnDevice(device, rest, options, out);
    ObDereferenceObject(device);
    return status;
}

NTSTATUS HandleForFile(PFILE_OBJECT file, const CreateOptions& options, HANDLE* handle)
{
    NTSTATUS status = InsertFileHandle(file, options.Access, options.KernelHandle, handle);
    if (!NT_SUCCESS(status))
        SendCleanup(file);
    ObDereferenceObject(file);   // the handle keeps it, or it goes with its close
    return status;
}

// The shape of a request's buffers, as the code's method or the device's
// buffering flags ask for.
NTSTATUS PrepareBuffers(PIRP irp, ULONG method, const void* in, ULONG inLen, void* out, ULONG outLen,
                        RequestContext* context, PIO_STACK_LOCATION stack)
{
    context->OutputLength = outLen;
    switch (method) {
    case METHOD_BUFFERED: {
        ULONG size = std::max(inLen, outLen);
        if (size) {
            auto* buffer = static_cast<PUCHAR>(
                ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_UNINITIALIZED, size, SystemBufferTag));
            if (!buffer)
                return STATUS_INSUFFICIENT_RESOURCES;
            ULONG copied = in ? inLen : 0;
            if (copied)
                std::memcpy(buffer, in, copied);
            std::memset(buffer + copied, 0xA5, size - copied);
            irp->AssociatedIrp.SystemBuffer = buffer;
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            if (out && outLen)
                irp->Flags |= IRP_INPUT_OPERATION;
        }
        irp->UserBuffer = out;
        return STATUS_SUCCESS;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        if (in && inLen) {
            auto* buffer = static_cast<PUCHAR>(
                ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_UNINITIALIZED, inLen, SystemBufferTag));
            if (!buffer)
                return STATUS_INSUFFICIENT_RESOURCES;
            std::memcpy(buffer, in, inLen);
            irp->AssociatedIrp.SystemBuffer = buffer;
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (out && outLen) {
            PMDL mdl = IoAllocateMdl(out, outLen, FALSE, FALSE, irp);
            if (!mdl)
                return STATUS_INSUFFICIENT_RESOURCES;
            MmBuildMdlForNonPagedPool(mdl);
            irp->AllocationFlags |= IrpOwnsMdl;
        }
        irp->UserBuffer = out;
        return STATUS_SUCCESS;
    default:
        if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL || stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL)
            stack->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(in);
        irp->UserBuffer = out;
        return STATUS_SUCCESS;
    }
}

// Issues a request on a file handle: synchronously (no completion) or as an
// overlapped request.
NTSTATUS IssueFileRequest(HANDLE handle, UCHAR major, ULONG code, ULONG method, const void* in, ULONG inLen,
                          void* out, ULONG outLen, ULONG* returned, std::function<void(const IoResult&)> completion,
                          const void* tag = nullptr)
{
    if (returned)
        *returned = 0;
    PFILE_OBJECT file = ReferenceFileObject(handle);
    if (!file)
        return STATUS_INVALID_HANDLE;
    ULONG access = (major == IRP_MJ_DEVICE_CONTROL) ? ACCESS_FROM_CTL_CODE(code)
                   : major == IRP_MJ_READ           ? FILE_READ_ACCESS
                                                    : FILE_WRITE_ACCESS;
    if (((access & FILE_READ_ACCESS) && !file->ReadAccess) || ((access & FILE_WRITE_ACCESS) && !file->WriteAccess)) {
        ObDereferenceObject(file);
        return STATUS_ACCESS_DENIED;
    }
    FilePrivate* p = PrivateOf(file);
    bool synchronous = p->Synchronous && !completion;
    if (p->Synchronous)
        KeWaitForSingleObject(&p->SyncLock, Executive, KernelMode, FALSE, nullptr);

    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    struct Shared {
        KEVENT Done;
        IoResult Result;
    };
    auto shared = std::make_shared<Shared>();
    KeInitializeEvent(&shared->Done, NotificationEvent, FALSE);
    if (irp) {
        auto* context = new RequestContext;
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MajorFunction = major;
        stack->FileObject = file;
        if (major == IRP_MJ_DEVICE_CONTROL) {
            stack->Parameters.DeviceIoControl.OutputBufferLength = outLen;
            stack->Parameters.DeviceIoControl.InputBufferLength = inLen;
            stack->Parameters.DeviceIoControl.IoControlCode = code;
        } else {
            stack->Parameters.Read.Length = major == IRP_MJ_READ ? outLen : inLen;
        }
        irp->Tail.Overlay.AuxiliaryBuffer = reinterpret_cast<PCHAR>(context);
        status = PrepareBuffers(irp, method, in, inLen, out, outLen, context, stack);
        if (!NT_SUCCESS(status)) {
            if (irp->AssociatedIrp.SystemBuffer)
                ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, SystemBufferTag);
            delete context;
            IoFreeIrp(irp);
            irp = nullptr;
        } else {
            context->File = file;
            context->HoldsFileReference = true;
            ObReferenceObject(file);
            context->FileCompletion = [shared, completion](const IoResult& result) {
                shared->Result = result;
                if (completion)
                    completion(result);
                KeSetEvent(&shared->Done, IO_NO_INCREMENT, FALSE);
            };
            irp->Tail.Overlay.Thread = PsGetCurrentThread();
            irp->Tail.Overlay.OriginalFileObject = file;
            irp->RequestorMode = UserMode;
            irp->AllocationFlags |= IrpThreaded | IrpFileRequest;
            irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
            if (synchronous)
                irp->Flags |= IRP_SYNCHRONOUS_API;
            {
                std::lock_guard<std::mutex> hold(p->PendingLock);
                p->Pending.push_back(PendingRequest{irp, PsGetCurrentThread(), tag});
            }
            status = IoCallDriver(top, irp);
        }
    }
    ObDereferenceObject(top);

    if (irp && (synchronous || status != STATUS_PENDING)) {
        // Synchronous callers see the final status; so does anyone whose
        // request the driver did not pend.
        KeWaitForSingleObject(&shared->Done, Executive, KernelMode, FALSE, nullptr);
        status = shared->Result.Status;
        if (returned)
            *returned = static_cast<ULONG>(shared->Result.Information);
    }
    if (p->Synchronous)
        KeSetEvent(&p->SyncLock, IO_NO_INCREMENT, FALSE);
    ObDereferenceObject(file);
    return status;
}

}  // namespace

uint64_t LiveFileObjects()
{
    return LiveFiles.load();
}

void CompleteFileRequest(PIRP irp, RequestContext* context)
{
    IoResult result{irp->IoStatus.Status, 0};
    if (!NT_ERROR(result.Status))
        result.Information = std::min<ULONG_PTR>(irp->IoStatus.Information, context->OutputLength);
    PFILE_OBJECT file = context->File;
    bool deref = context->HoldsFileReference;
    auto done = std::move(context->FileCompletion);
    delete context;
    bool free = true;
    if (file) {
        FilePrivate* p = PrivateOf(file);
        std::lock_guard<std::mutex> hold(p->PendingLock);
        for (auto it = p->Pending.begin(); it != p->Pending.end(); ++it) {
            if (it->Irp != irp)
                continue;
            if (it->Cancellers > 0) {
                it->Completed = true;
                free = false;
            } else {
                p->Pending.erase(it);
            }
            break;
        }
    }
    if (free)
        IoFreeIrp(irp);
    if (deref)
        ObDereferenceObject(file);
    if (done)
        done(result);
}

void OnLastFileHandleClosed(PFILE_OBJECT file)
{
    SendCleanup(file);
}

NTSTATUS CreateFile(std::u16string_view path, const CreateOptions& options, HANDLE* handle)
{
    machine::SystemServiceScope service;
    *handle = nullptr;
    PFILE_OBJECT file;
    NTSTATUS status = OpenFileObject(path, options, &file);
    if (!NT_SUCCESS(status))
        return status;
    return HandleForFile(file, options, handle);
}

NTSTATUS CreateFileOnDevice(PDEVICE_OBJECT device, std::u16string_view fileName, const CreateOptions& options,
                            HANDLE* handle)
{
    machine::SystemServiceScope service;
    *handle = nullptr;
    PFILE_OBJECT file;
    NTSTATUS status = OpenFileOnDevice(device, fileName, options, &file);
    if (!NT_SUCCESS(status))
        return status;
    return HandleForFile(file, options, handle);
}

NTSTATUS CreateFileRelative(HANDLE parent, std::u16string_view name, const CreateOptions& options, HANDLE* handle)
{
    machine::SystemServiceScope service;
    *handle = nullptr;
    PFILE_OBJECT related = ReferenceFileObject(parent);
    if (!related)
        return STATUS_INVALID_HANDLE;
    PFILE_OBJECT file;
    NTSTATUS status = OpenFileOnDevice(related->DeviceObject, name, options, &file, related);
    ObDereferenceObject(related);
    if (!NT_SUCCESS(status))
        return status;
    return HandleForFile(file, options, handle);
}

NTSTATUS CloseHandle(HANDLE handle)
{
    return ZwClose(handle);
}

bool IsSynchronousFile(PFILE_OBJECT file)
{
    return PrivateOf(file)->Synchronous;
}

PFILE_OBJECT ReferenceFileObject(HANDLE handle)
{
    PVOID object = nullptr;
    if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, 0, FileObjectType(), KernelMode, &object, nullptr)))
        return nullptr;
    return static_cast<PFILE_OBJECT>(object);
}

NTSTATUS DeviceIoControl(HANDLE handle, ULONG code, const void* in, ULONG inLen, void* out, ULONG outLen,
                         ULONG* returned, std::function<void(const IoResult&)> completion, const void* tag)
{
    machine::SystemServiceScope service;
    return IssueFileRequest(handle, IRP_MJ_DEVICE_CONTROL, code, METHOD_FROM_CTL_CODE(code), in, inLen, out, outLen,
                            returned, std::move(completion), tag);
}

NTSTATUS CancelFileRequests(HANDLE handle, PETHREAD thread, const void* tag, ULONG* count)
{
    machine::SystemServiceScope service;
    *count = 0;
    PFILE_OBJECT file = ReferenceFileObject(handle);
    if (!file)
        return STATUS_INVALID_HANDLE;
    FilePrivate* p = PrivateOf(file);
    std::vector<std::list<PendingRequest>::iterator> chosen;
    {
        std::lock_guard<std::mutex> hold(p->PendingLock);
        for (auto it = p->Pending.begin(); it != p->Pending.end(); ++it) {
            if (it->Completed || (thread && it->Thread != thread) || (tag && it->Tag != tag))
                continue;
            ++it->Cancellers;
            chosen.push_back(it);
        }
    }
    // Outside the lock: a cancel routine may complete the IRP at once.
    for (auto it : chosen)
        IoCancelIrp(it->Irp);
    std::vector<PIRP> finished;
    {
        std::lock_guard<std::mutex> hold(p->PendingLock);
        for (auto it : chosen) {
            if (--it->Cancellers == 0 && it->Completed) {
                finished.push_back(it->Irp);
                p->Pending.erase(it);
            }
        }
    }
    for (PIRP irp : finished)
        IoFreeIrp(irp);
    *count = static_cast<ULONG>(chosen.size());
    ObDereferenceObject(file);
    return STATUS_SUCCESS;
}

ULONG PendingFileRequests(HANDLE handle)
{
    PFILE_OBJECT file = ReferenceFileObject(handle);
    if (!file)
        return 0;
    FilePrivate* p = PrivateOf(file);
    ULONG n = 0;
    {
        std::lock_guard<std::mutex> hold(p->PendingLock);
        for (const PendingRequest& r : p->Pending)
            n += r.Completed ? 0 : 1;
    }
    ObDereferenceObject(file);
    return n;
}

namespace {

ULONG DeviceMethod(HANDLE handle)
{
    PFILE_OBJECT file = ReferenceFileObject(handle);
    if (!file)
        return METHOD_NEITHER;
    PDEVICE_OBJECT top = IoGetAttachedDevice(file->DeviceObject);
    ULONG method = (top->Flags & DO_BUFFERED_IO) ? METHOD_BUFFERED
                   : (top->Flags & DO_DIRECT_IO) ? METHOD_OUT_DIRECT
                                                 : METHOD_NEITHER;
    ObDereferenceObject(file);
    return method;
}

}  // namespace

NTSTATUS ReadFile(HANDLE handle, void* buffer, ULONG length, ULONG* transferred)
{
    machine::SystemServiceScope service;
    return IssueFileRequest(handle, IRP_MJ_READ, 0, DeviceMethod(handle), nullptr, 0, buffer, length, transferred,
                            {});
}

NTSTATUS WriteFile(HANDLE handle, const void* buffer, ULONG length, ULONG* transferred)
{
    machine::SystemServiceScope service;
    ULONG method = DeviceMethod(handle);
    // A write's data goes in: buffered copies it, direct describes it.
    if (method == METHOD_OUT_DIRECT)
        method = METHOD_IN_DIRECT;
    NTSTATUS status = IssueFileRequest(handle, IRP_MJ_WRITE, 0, method, buffer, length, nullptr, 0, nullptr, {});
    if (transferred)
        *transferred = NT_SUCCESS(status) ? length : 0;
    return status;
}

}  // namespace io

extern "C" NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                             PFILE_OBJECT* FileObject, PDEVICE_OBJECT* DeviceObject)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceObjectPointer");
    io::CreateOptions options;
    options.Access = DesiredAccess;
    options.RequestorMode = KernelMode;
    PFILE_OBJECT file;
    NTSTATUS status = io::OpenFileObject(io::View(ObjectName), options, &file);
    if (!NT_SUCCESS(status))
        return status;
    // The platform opens a handle, references the file and closes the handle
    // again: the cleanup comes at once, the close with the caller's dereference.
    io::SendCleanup(file);
    *FileObject = file;
    *DeviceObject = IoGetRelatedDeviceObject(file);
    return STATUS_SUCCESS;
}
