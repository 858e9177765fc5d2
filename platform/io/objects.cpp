// The I/O manager's object types. Driver and device objects are plain
// referenced objects; file objects are the predefined *IoFileObjectType with
// the close callback that sends IRP_MJ_CLEANUP.
#include <mutex>

#include "io/iointernal.h"
#include "io/objects.h"
#include "ob/object.h"

namespace io {

namespace {

// One delete procedure per kind, given by the first object of the kind.
std::atomic<void (*)(void*)> DeleteProcs[3];

template <ObjectKind Kind>
void DeleteThunk(void* body)
{
    DeleteProcs[static_cast<int>(Kind)].load()(body);
}

void FileClose(void* body, PEPROCESS, ULONG_PTR remainingHandles)
{
    if (remainingHandles == 0)
        OnLastFileHandleClosed(static_cast<PFILE_OBJECT>(body));
}

struct Types {
    POBJECT_TYPE Driver;
    POBJECT_TYPE Device;
    POBJECT_TYPE File;
};

const Types& GetTypes()
{
    static Types types = [] {
        Types t;
        t.Driver = ob::CreateType("Driver", DeleteThunk<ObjectKind::Driver>);
        t.Device = ob::CreateType("Device", DeleteThunk<ObjectKind::Device>);
        ob::TypeInfo file;
        file.Delete = DeleteThunk<ObjectKind::File>;
        file.Close = FileClose;
        file.Mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, STANDARD_RIGHTS_READ | SYNCHRONIZE | FILE_EXECUTE,
                        FILE_ALL_ACCESS};
        t.File = *IoFileObjectType;
        ob::ConfigureType(t.File, file);
        return t;
    }();
    return types;
}

}  // namespace

POBJECT_TYPE FileObjectType()
{
    return GetTypes().File;
}

void* NewIoObject(ObjectKind kind, SIZE_T size, void (*onDelete)(void* body))
{
    DeleteProcs[static_cast<int>(kind)].store(onDelete);
    const Types& types = GetTypes();
    POBJECT_TYPE type = kind == ObjectKind::Driver ? types.Driver : kind == ObjectKind::Device ? types.Device
                                                                                               : types.File;
    void* body = nullptr;
    if (!NT_SUCCESS(ob::CreateObject(type, size, std::u16string_view{}, &body)))
        return nullptr;
    return body;
}

NTSTATUS InsertFileHandle(PFILE_OBJECT file, ACCESS_MASK access, bool kernelHandle, HANDLE* handle)
{
    return ob::InsertHandle(file, access, kernelHandle, handle);
}

}  // namespace io
