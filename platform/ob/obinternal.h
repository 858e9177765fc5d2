// Object manager internals shared by its own files (objects, handles,
// processes). Not for other areas: they use object.h and process.h.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ob/object.h"
#include "ob/process.h"

namespace ob {

struct ObjectHeader {
    ULONG Magic;
    POBJECT_TYPE Type;
    std::atomic<LONG_PTR> PointerCount;
    LONG_PTR HandleCount = 0;   // under the lock
    bool InNamespace = false;   // under the lock
    std::u16string Name;
    std::u16string NameKey;     // upcased
};

struct HandleEntry {
    ObjectHeader* Object;
    ACCESS_MASK Access;
    ULONG Attributes;
};

class HandleTable {
public:
    std::map<ULONG_PTR, HandleEntry> Entries;
    ULONG_PTR NextIndex = 1;    // values are never reused, so a stale handle stays invalid
};

struct State {
    std::mutex Lock;
    std::unordered_map<std::u16string, ObjectHeader*> Names;
    PEPROCESS System = nullptr;
    std::map<ULONG, PEPROCESS> Processes;   // live: created and not yet destroyed
    ULONG NextProcessId = 8;
    uint64_t NextAddressSpace = 1;
    std::vector<void (*)(PEPROCESS, void*)> SlotCleanups;
    std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE> ProcessNotify;   // PsSetCreateProcessNotifyRoutine
    std::vector<HandleInfo> LastLeaks;
};

State& S();

ObjectHeader* HeaderOf(void* body, const char* api);
void* BodyOf(ObjectHeader* h);
void ReferenceHeader(ObjectHeader* h);
LONG_PTR DereferenceHeader(ObjectHeader* h);
// Under the lock:
bool TryReferenceLocked(ObjectHeader* h);
void RemoveNameLocked(ObjectHeader* h);
void HandleOpenedLocked(ObjectHeader* h);
LONG_PTR HandleClosedLocked(ObjectHeader* h);     // the handle count that remains
// Without the lock:
void RunCloseProcedure(ObjectHeader* h, PEPROCESS process, LONG_PTR remaining);
NTSTATUS CloseHandleIn(PEPROCESS process, HANDLE handle);

}  // namespace ob
