// Object headers, references, types and the namespace.
#include "ob/object.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "ex/exutil.h"
#include "ob/obinternal.h"
#include "rtl/rtlinternal.h"
#include "rtl/unicode.h"

struct _OBJECT_TYPE {
    const char* Name;
    ob::TypeInfo Info;
    std::atomic<size_t> Live;
};

namespace ob {
namespace {

constexpr ULONG BugCheckReferenceByPointer = 0x18;
constexpr ULONG BugCheckBadObjectHeader = 0x189;
constexpr ULONG HeaderMagic = POOL_TAG('O', 'b', 'j', 'H');
constexpr ULONG DeadMagic = POOL_TAG('d', 'e', 'a', 'd');
constexpr size_t MaxBodyBytes = size_t(1) << 30;

constexpr size_t HeaderSize = (sizeof(ObjectHeader) + 15) & ~size_t(15);

constinit _OBJECT_TYPE EventType{"Event", {}, 0};
constinit _OBJECT_TYPE SemaphoreType{"Semaphore", {}, 0};
constinit _OBJECT_TYPE ThreadType{"Thread", {}, 0};
constinit _OBJECT_TYPE ProcessType{"Process", {}, 0};
constinit _OBJECT_TYPE FileType{"File", {}, 0};
constinit _OBJECT_TYPE KeyType{"Key", {}, 0};

// Frees without the delete procedure: for a body that was never initialised.
void FreeHeader(ObjectHeader* h)
{
    h->Type->Live.fetch_sub(1);
    h->Magic = DeadMagic;
    h->~ObjectHeader();
    std::free(h);
}

void DestroyHeader(ObjectHeader* h)
{
    {
        std::lock_guard<std::mutex> hold(S().Lock);
        RemoveNameLocked(h);
    }
    if (h->Type->Info.Delete != nullptr)
        h->Type->Info.Delete(BodyOf(h));
    FreeHeader(h);
}

}  // namespace

void* BodyOf(ObjectHeader* h)
{
    return reinterpret_cast<char*>(h) + HeaderSize;
}

ObjectHeader* HeaderOf(void* body, const char* api)
{
    if (body == nullptr)
        ex::BugCheck(BugCheckBadObjectHeader, 0, 0, 0, 0, "ob", "%s of a NULL object", api);
    auto* h = reinterpret_cast<ObjectHeader*>(static_cast<char*>(body) - HeaderSize);
    if (h->Magic != HeaderMagic)
        ex::BugCheck(BugCheckBadObjectHeader, reinterpret_cast<ULONG_PTR>(body), h->Magic, 0, 0, "ob",
                     "%s of %p, which is not a live object (%s)", api, body,
                     h->Magic == DeadMagic ? "deleted" : "no object header");
    return h;
}

State& S()
{
    static State* state = new State;
    return *state;
}

void ReferenceHeader(ObjectHeader* h)
{
    LONG_PTR before = h->PointerCount.fetch_add(1);
    if (before <= 0)
        ex::BugCheck(BugCheckReferenceByPointer, reinterpret_cast<ULONG_PTR>(BodyOf(h)), before, 0, 0, "ob",
                     "reference to %s object %p whose count was already %ld", h->Type->Name, BodyOf(h),
                     static_cast<long>(before));
}

LONG_PTR DereferenceHeader(ObjectHeader* h)
{
    LONG_PTR after = h->PointerCount.fetch_sub(1) - 1;
    if (after < 0)
        ex::BugCheck(BugCheckReferenceByPointer, reinterpret_cast<ULONG_PTR>(BodyOf(h)), after, 0, 0, "ob",
                     "dereference of %s object %p below zero", h->Type->Name, BodyOf(h));
    if (after == 0)
        DestroyHeader(h);
    return after;
}

void RemoveNameLocked(ObjectHeader* h)
{
    if (!h->InNamespace)
        return;
    auto& names = S().Names;
    auto it = names.find(h->NameKey);
    if (it != names.end() && it->second == h)
        names.erase(it);
    h->InNamespace = false;
}

// Takes a reference unless the object is already on its way out.
bool TryReferenceLocked(ObjectHeader* h)
{
    LONG_PTR n = h->PointerCount.load();
    while (n > 0)
        if (h->PointerCount.compare_exchange_weak(n, n + 1))
            return true;
    return false;
}

void HandleOpenedLocked(ObjectHeader* h)
{
    ++h->HandleCount;
}

LONG_PTR HandleClosedLocked(ObjectHeader* h)
{
    LONG_PTR remaining = --h->HandleCount;
    if (remaining == 0)
        RemoveNameLocked(h);    // a temporary object's name goes with its last handle
    return remaining;
}

void RunCloseProcedure(ObjectHeader* h, PEPROCESS process, LONG_PTR remaining)
{
    if (h->Type->Info.Close != nullptr)
        h->Type->Info.Close(BodyOf(h), process, static_cast<ULONG_PTR>(remaining));
}

// ---------------------------------------------------------------------------
// Types

POBJECT_TYPE CreateType(const char* name, void (*deleteProc)(void* body))
{
    TypeInfo info;
    info.Delete = deleteProc;
    return CreateType(name, info);
}

POBJECT_TYPE CreateType(const char* name, const TypeInfo& info)
{
    // Types live for the process, as the platform's do.
    char* copy = static_cast<char*>(std::malloc(std::strlen(name) + 1));
    std::strcpy(copy, name);
    return new _OBJECT_TYPE{copy, info, 0};
}

void ConfigureType(POBJECT_TYPE type, const TypeInfo& info)
{
    type->Info = info;
}

const char* TypeName(POBJECT_TYPE type)
{
    return type != nullptr ? type->Name : "";
}

ACCESS_MASK MapGenericAccess(POBJECT_TYPE type, ACCESS_MASK access)
{
    const GENERIC_MAPPING& m = type->Info.Mapping;
    if (access & MAXIMUM_ALLOWED)
        access = (access & ~MAXIMUM_ALLOWED) | GENERIC_ALL;
    if (access & GENERIC_READ)
        access |= m.GenericRead;
    if (access & GENERIC_WRITE)
        access |= m.GenericWrite;
    if (access & GENERIC_EXECUTE)
        access |= m.GenericExecute;
    if (access & GENERIC_ALL)
        access |= m.GenericAll;
    return access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// ---------------------------------------------------------------------------
// Objects and names

NTSTATUS CreateObject(POBJECT_TYPE type, size_t bodySize, PCUNICODE_STRING name, void** body)
{
    return CreateObject(type, bodySize, rtl::View(name), body);
}

NTSTATUS CreateObject(POBJECT_TYPE type, size_t bodySize, std::u16string_view name, void** body,
                      const std::function<void(void* body)>& init)
{
    if (type == nullptr || body == nullptr)
        return STATUS_INVALID_PARAMETER;
    *body = nullptr;
    if (bodySize > MaxBodyBytes)
        return STATUS_INSUFFICIENT_RESOURCES;
    void* memory = std::calloc(1, HeaderSize + bodySize);
    if (memory == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    auto* h = new (memory) ObjectHeader{HeaderMagic, type, {1}};
    // The name's copies come from the heap: a failure there is the pool
    // failure the platform reports, with nothing made.
    try {
        h->Name = name;
        h->NameKey = rtl::Upcase(name);
    } catch (const std::bad_alloc&) {
        h->Magic = DeadMagic;
        h->~ObjectHeader();
        std::free(memory);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    type->Live.fetch_add(1);
    if (init)
        init(BodyOf(h));
    if (!name.empty()) {
        State& s = S();
        std::unique_lock<std::mutex> hold(s.Lock);
        auto it = s.Names.find(h->NameKey);
        if (it != s.Names.end() && it->second->PointerCount.load() > 0) {
            hold.unlock();
            if (init)
                DestroyHeader(h);
            else
                FreeHeader(h);
            return STATUS_OBJECT_NAME_COLLISION;
        }
        if (it != s.Names.end()) {
            it->second->InNamespace = false;    // dying; its destruction must not remove our entry
            it->second = h;
        } else {
            bool inserted = false;
            try {
                s.Names.emplace(h->NameKey, h);
                inserted = true;
            } catch (const std::bad_alloc&) {
            }
            if (!inserted) {
                hold.unlock();
                if (init)
                    DestroyHeader(h);
                else
                    FreeHeader(h);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
        }
        h->InNamespace = true;
    }
    *body = BodyOf(h);
    return STATUS_SUCCESS;
}

NTSTATUS LookupNamed(std::u16string_view name, POBJECT_TYPE type, void** body)
{
    *body = nullptr;
    if (name.empty())
        return STATUS_OBJECT_NAME_INVALID;
    std::u16string key;
    try {
        key = rtl::Upcase(name);
    } catch (const std::bad_alloc&) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    State& s = S();
    std::lock_guard<std::mutex> hold(s.Lock);
    auto it = s.Names.find(key);
    if (it == s.Names.end() || !it->second->InNamespace)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    ObjectHeader* h = it->second;
    if (type != nullptr && h->Type != type)
        return STATUS_OBJECT_TYPE_MISMATCH;
    if (!TryReferenceLocked(h))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    *body = BodyOf(h);
    return STATUS_SUCCESS;
}

void* LookupNamed(std::u16string_view name, POBJECT_TYPE type)
{
    void* body;
    return NT_SUCCESS(LookupNamed(name, type, &body)) ? body : nullptr;
}

NTSTATUS OpenOrCreateNamed(POBJECT_TYPE type, size_t bodySize, std::u16string_view name,
                           const std::function<void(void* body)>& init, void** body, bool* created)
{
    if (name.empty())
        return STATUS_OBJECT_NAME_INVALID;
    // A name can vanish between the two steps (its last handle closed) or be
    // taken by another creator; a few rounds settle it.
    for (int attempt = 0; attempt < 64; ++attempt) {
        NTSTATUS status = LookupNamed(name, type, body);
        if (NT_SUCCESS(status) || status == STATUS_OBJECT_TYPE_MISMATCH) {
            if (created != nullptr)
                *created = false;
            return status;
        }
        status = CreateObject(type, bodySize, name, body, init);
        if (status != STATUS_OBJECT_NAME_COLLISION) {
            if (created != nullptr)
                *created = NT_SUCCESS(status);
            return status;
        }
    }
    return STATUS_OBJECT_NAME_COLLISION;
}

POBJECT_TYPE TypeOf(void* body)
{
    return HeaderOf(body, "TypeOf")->Type;
}

std::u16string NameOf(void* body)
{
    return HeaderOf(body, "NameOf")->Name;
}

LONG_PTR PointerCount(void* body)
{
    return HeaderOf(body, "PointerCount")->PointerCount.load();
}

LONG_PTR HandleCount(void* body)
{
    ObjectHeader* h = HeaderOf(body, "HandleCount");
    std::lock_guard<std::mutex> hold(S().Lock);
    return h->HandleCount;
}

size_t LiveObjects(POBJECT_TYPE type)
{
    return type->Live.load();
}

}  // namespace ob

extern "C" {

POBJECT_TYPE ExEventObjectTypeValue = &ob::EventType;
POBJECT_TYPE ExSemaphoreObjectTypeValue = &ob::SemaphoreType;
POBJECT_TYPE PsThreadTypeValue = &ob::ThreadType;
POBJECT_TYPE PsProcessTypeValue = &ob::ProcessType;
POBJECT_TYPE IoFileObjectTypeValue = &ob::FileType;
POBJECT_TYPE CmKeyObjectTypeValue = &ob::KeyType;

POBJECT_TYPE* ExEventObjectType = &ExEventObjectTypeValue;
POBJECT_TYPE* ExSemaphoreObjectType = &ExSemaphoreObjectTypeValue;
POBJECT_TYPE* PsThreadType = &PsThreadTypeValue;
POBJECT_TYPE* PsProcessType = &PsProcessTypeValue;
POBJECT_TYPE* IoFileObjectType = &IoFileObjectTypeValue;
POBJECT_TYPE* CmKeyObjectType = &CmKeyObjectTypeValue;

LONG_PTR ObfReferenceObject(PVOID Object)
{
    ob::ObjectHeader* h = ob::HeaderOf(Object, "ObfReferenceObject");
    ob::ReferenceHeader(h);
    return h->PointerCount.load();
}

LONG_PTR ObfDereferenceObject(PVOID Object)
{
    return ob::DereferenceHeader(ob::HeaderOf(Object, "ObfDereferenceObject"));
}

LONG_PTR ObReferenceObjectWithTag(PVOID Object, ULONG Tag)
{
    UNREFERENCED_PARAMETER(Tag);
    return ObfReferenceObject(Object);
}

LONG_PTR ObDereferenceObjectWithTag(PVOID Object, ULONG Tag)
{
    UNREFERENCED_PARAMETER(Tag);
    return ObfDereferenceObject(Object);
}

LONG_PTR ObDereferenceObjectDeferDelete(PVOID Object)
{
    return ObfDereferenceObject(Object);
}

NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                    KPROCESSOR_MODE AccessMode)
{
    UNREFERENCED_PARAMETER(DesiredAccess);
    UNREFERENCED_PARAMETER(AccessMode);
    ob::ObjectHeader* h = ob::HeaderOf(Object, "ObReferenceObjectByPointer");
    if (ObjectType != nullptr && h->Type != ObjectType)
        return STATUS_OBJECT_TYPE_MISMATCH;
    ob::ReferenceHeader(h);
    return STATUS_SUCCESS;
}

POBJECT_TYPE ObGetObjectType(PVOID Object)
{
    return ob::HeaderOf(Object, "ObGetObjectType")->Type;
}

}  // extern "C"
