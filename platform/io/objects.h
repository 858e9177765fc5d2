// The I/O manager's object types, over the object manager.
#pragma once

#include <wdm.h>

namespace io {

enum class ObjectKind { Driver, Device, File };

// A zero-filled object body of `size` bytes with one reference. onDelete runs
// when the last reference goes, before the memory is released.
void* NewIoObject(ObjectKind kind, SIZE_T size, void (*onDelete)(void* body));

// A handle to a file object in the calling process (or the system table).
// The handle holds its own reference.
NTSTATUS InsertFileHandle(PFILE_OBJECT file, ACCESS_MASK access, bool kernelHandle, HANDLE* handle);

// The object manager calls this when the last handle of a file object
// closes (in the closing thread).
void OnLastFileHandleClosed(PFILE_OBJECT file);

POBJECT_TYPE FileObjectType();

}  // namespace io
