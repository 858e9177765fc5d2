// The registry tree, internal to the registry stand-in.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "reg/registry.h"

namespace reg {

constexpr size_t MaxKeyNameChars = 255;
constexpr size_t MaxValueNameChars = 16383;
constexpr size_t MaxValueDataBytes = size_t(64) << 20;

struct StoredValue {
    std::u16string Name;
    ULONG Type;
    std::vector<UCHAR> Data;
};

// A pending change notification of a key object (ZwNotifyChangeKey): it
// fires once, setting its event, and is gone.
struct Watch {
    const void* Owner;                  // the key object it was asked through
    ULONG Filter;                       // REG_NOTIFY_CHANGE_*
    bool Subtree;
    PKEVENT Event;                      // referenced until it fires
};

struct Node {
    std::u16string Name;                // as created
    Node* Parent = nullptr;             // null for the root and for deleted keys
    std::map<std::u16string, std::shared_ptr<Node>> Children;   // by upcased name
    std::vector<StoredValue> Values;    // in creation order
    bool Volatile = false;
    bool Deleted = false;
    LONGLONG LastWriteTime = 0;
    std::vector<std::shared_ptr<Watch>> Watches;
};

// The store and its lock. Every function below that takes a Store& requires
// the lock unless it says otherwise.
struct Store {
    std::mutex Lock;
    std::shared_ptr<Node> Root;
    std::filesystem::path File;         // empty: memory only
    QueryHook Hook;                     // guarded by HookLock
    std::mutex HookLock;
    int HookCalls = 0;
    Counters Count{};
    struct Failure {
        NTSTATUS Status;
        int Remaining;
    };
    std::map<Operation, Failure> Failures;
};

// The live store (made in memory on first use when no machine started one).
// The shared pointer keeps a store alive across a concurrent Stop.
std::shared_ptr<Store> CurrentStore();

// Path components of an absolute path after "\Registry", or of a relative
// path; STATUS_OBJECT_NAME_INVALID for an empty component,
// STATUS_OBJECT_PATH_SYNTAX_BAD-like errors as STATUS_OBJECT_NAME_INVALID.
NTSTATUS SplitPath(std::u16string_view path, bool absolute, std::vector<std::u16string_view>* parts);

Node* Child(Node* node, std::u16string_view name);
// Walks parts from start; null when a component is missing.
Node* Walk(Node* start, const std::vector<std::u16string_view>& parts, size_t count);
std::shared_ptr<Node> SharedOf(Store& s, Node* node);
StoredValue* FindValue(Node* node, std::u16string_view name);
std::u16string FullPath(const Node* node);
LONGLONG Now();
// Records a change of the key: its write time, and the watches it concerns
// (the key's own and its ancestors' that watch their subtree).
void Touch(Node* node);
// Fires the key's watches: all of them (the key is deleted), or those of one
// key object (its last handle closed).
void FireWatches(Node* node, const void* owner = nullptr);

// A new child; the caller has checked it does not exist.
Node* AddChild(Node* parent, std::u16string_view name, bool isVolatile);
// Unlinks the subtree and marks every node in it deleted.
void RemoveSubtree(Node* node);

// Consumes one injected failure of the operation; STATUS_SUCCESS when none.
NTSTATUS TakeFailure(Store& s, Operation operation);

// Writes the store's file (no-op in memory). Called after each change.
void Save(Store& s);
// Replaces the tree with the file's contents; false (tree untouched) when the
// file is missing or unreadable, with the reason in *why.
bool Load(Store& s, const std::filesystem::path& file, std::string* why);
std::string Serialize(const Node& root);

// Creates the keys every machine has.
void AddStandardKeys(Store& s);

}  // namespace reg
