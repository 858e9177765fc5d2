// Doubly linked LIST_ENTRY helpers for the kernel's own queues (wait lists,
// timer queue, DPC queues). Callers hold the lock that guards the list.
#pragma once

#include <ntdef.h>

namespace ke {

inline void ListInit(LIST_ENTRY* head)
{
    head->Flink = head;
    head->Blink = head;
}

inline bool ListEmpty(const LIST_ENTRY* head)
{
    return head->Flink == head;
}

inline void ListInsertBefore(LIST_ENTRY* position, LIST_ENTRY* entry)
{
    entry->Flink = position;
    entry->Blink = position->Blink;
    position->Blink->Flink = entry;
    position->Blink = entry;
}

inline void ListInsertTail(LIST_ENTRY* head, LIST_ENTRY* entry)
{
    ListInsertBefore(head, entry);
}

inline void ListInsertHead(LIST_ENTRY* head, LIST_ENTRY* entry)
{
    ListInsertBefore(head->Flink, entry);
}

inline void ListRemove(LIST_ENTRY* entry)
{
    entry->Blink->Flink = entry->Flink;
    entry->Flink->Blink = entry->Blink;
    entry->Flink = nullptr;
    entry->Blink = nullptr;
}

}  // namespace ke
