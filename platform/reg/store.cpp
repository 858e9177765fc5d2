// The registry tree and its path-based interface.
#include "reg/store.h"

#include "ex/exutil.h"
#include "machine/machine.h"
#include "rtl/unicode.h"

namespace reg {
namespace {

std::mutex CurrentLock;
std::shared_ptr<Store>& CurrentSlot()
{
    static auto* slot = new std::shared_ptr<Store>;
    return *slot;
}

std::shared_ptr<Store> NewStore(const std::filesystem::path& file)
{
    auto s = std::make_shared<Store>();
    s->Root = std::make_shared<Node>();
    s->Root->Name = u"REGISTRY";
    s->File = file;
    return s;
}

// Resolves an absolute path to its node, or null.
Node* Find(Store& s, std::u16string_view path, NTSTATUS* status)
{
    std::vector<std::u16string_view> parts;
    *status = SplitPath(path, true, &parts);
    if (!NT_SUCCESS(*status))
        return nullptr;
    Node* node = Walk(s.Root.get(), parts, parts.size());
    *status = node != nullptr ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
    return node;
}

constexpr std::u16string_view StandardKeys[] = {
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum",
    u"\\Registry\\Machine\\Software\\Classes\\CLSID",
    u"\\Registry\\Machine\\Hardware\\DeviceMap",
};

}  // namespace

std::u16string CurrentUserPath()
{
    return std::u16string(UserRoot) + u"\\" + std::u16string(DefaultUserSid);
}

std::shared_ptr<Store> CurrentStore()
{
    std::lock_guard<std::mutex> hold(CurrentLock);
    std::shared_ptr<Store>& slot = CurrentSlot();
    if (!slot) {
        slot = NewStore({});
        std::lock_guard<std::mutex> storeHold(slot->Lock);
        AddStandardKeys(*slot);
    }
    return slot;
}

NTSTATUS SplitPath(std::u16string_view path, bool absolute, std::vector<std::u16string_view>* parts)
{
    parts->clear();
    if (absolute) {
        constexpr std::u16string_view prefix = u"\\Registry";
        if (path.size() < prefix.size() || !rtl::EqualNoCase(path.substr(0, prefix.size()), prefix))
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        path.remove_prefix(prefix.size());
        if (path.empty())
            return STATUS_SUCCESS;
        if (path[0] != u'\\')
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        path.remove_prefix(1);
    } else {
        if (!path.empty() && path[0] == u'\\')
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        if (path.empty())
            return STATUS_SUCCESS;
    }
    while (true) {
        size_t end = path.find(u'\\');
        std::u16string_view part = path.substr(0, end);
        if (part.empty() || part.size() > MaxKeyNameChars)
            return STATUS_OBJECT_NAME_INVALID;
        parts->push_back(part);
        if (end == std::u16string_view::npos)
            return STATUS_SUCCESS;
        path.remove_prefix(end + 1);
    }
}

Node* Child(Node* node, std::u16string_view name)
{
    auto it = node->Children.find(rtl::Upcase(name));
    return it == node->Children.end() ? nullptr : it->second.get();
}

Node* Walk(Node* start, const std::vector<std::u16string_view>& parts, size_t count)
{
    Node* node = start;
    for (size_t i = 0; i < count && node != nullptr; ++i)
        node = Child(node, parts[i]);
    return node;
}

std::shared_ptr<Node> SharedOf(Store& s, Node* node)
{
    if (node == s.Root.get())
        return s.Root;
    return node->Parent->Children.at(rtl::Upcase(node->Name));
}

StoredValue* FindValue(Node* node, std::u16string_view name)
{
    for (StoredValue& v : node->Values)
        if (rtl::EqualNoCase(v.Name, name))
            return &v;
    return nullptr;
}

std::u16string FullPath(const Node* node)
{
    std::vector<const Node*> chain;
    for (const Node* n = node; n != nullptr; n = n->Parent)
        chain.push_back(n);
    std::u16string path = u"\\Registry";
    // The root is "\Registry" itself; the rest follow it.
    for (size_t i = chain.size() - 1; i-- > 0;) {
        path += u'\\';
        path += chain[i]->Name;
    }
    return path;
}

LONGLONG Now()
{
    if (machine::Machine::Current() == nullptr)
        return 0;
    LARGE_INTEGER t;
    KeQuerySystemTime(&t);
    return t.QuadPart;
}

namespace {

void Fire(const std::shared_ptr<Watch>& w)
{
    KeSetEvent(w->Event, 0, FALSE);
    ObfDereferenceObject(w->Event);
}

}  // namespace

void Touch(Node* node)
{
    node->LastWriteTime = Now();
    // Every change here names or sets something; the other filter bits
    // (attributes, security) have no change of their own in this store.
    constexpr ULONG Concerned = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;
    bool own = true;
    for (Node* n = node; n != nullptr; n = n->Parent, own = false) {
        auto& list = n->Watches;
        for (auto it = list.begin(); it != list.end();) {
            if ((own || (*it)->Subtree) && ((*it)->Filter & Concerned) != 0) {
                Fire(*it);
                it = list.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void FireWatches(Node* node, const void* owner)
{
    auto& list = node->Watches;
    for (auto it = list.begin(); it != list.end();) {
        if (owner == nullptr || (*it)->Owner == owner) {
            Fire(*it);
            it = list.erase(it);
        } else {
            ++it;
        }
    }
}

Node* AddChild(Node* parent, std::u16string_view name, bool isVolatile)
{
    auto child = std::make_shared<Node>();
    child->Name = name;
    child->Parent = parent;
    child->Volatile = isVolatile;
    child->LastWriteTime = Now();
    Node* raw = child.get();
    parent->Children.emplace(rtl::Upcase(name), std::move(child));
    Touch(parent);
    return raw;
}

void RemoveSubtree(Node* node)
{
    std::shared_ptr<Node> keep = node->Parent ? node->Parent->Children.at(rtl::Upcase(node->Name)) : nullptr;
    std::vector<Node*> pending{node};
    while (!pending.empty()) {
        Node* n = pending.back();
        pending.pop_back();
        n->Deleted = true;
        FireWatches(n);
        for (auto& [key, child] : n->Children)
            pending.push_back(child.get());
    }
    if (node->Parent != nullptr) {
        Touch(node->Parent);
        node->Parent->Children.erase(rtl::Upcase(node->Name));
        node->Parent = nullptr;
    }
}

NTSTATUS TakeFailure(Store& s, Operation operation)
{
    auto it = s.Failures.find(operation);
    if (it == s.Failures.end())
        return STATUS_SUCCESS;
    NTSTATUS status = it->second.Status;
    if (--it->second.Remaining <= 0)
        s.Failures.erase(it);
    return status;
}

void AddStandardKeys(Store& s)
{
    std::vector<std::u16string> paths(std::begin(StandardKeys), std::end(StandardKeys));
    paths.push_back(CurrentUserPath() + u"\\Software");
    for (const std::u16string& path : paths) {
        std::vector<std::u16string_view> parts;
        SplitPath(path, true, &parts);
        Node* node = s.Root.get();
        for (std::u16string_view part : parts) {
            Node* next = Child(node, part);
            node = next != nullptr ? next : AddChild(node, part, false);
        }
    }
}

// ---------------------------------------------------------------------------
// Path-based interface

NTSTATUS CreateKey(std::u16string_view path, bool isVolatile)
{
    std::shared_ptr<Store> store = CurrentStore();
    std::lock_guard<std::mutex> hold(store->Lock);
    std::vector<std::u16string_view> parts;
    NTSTATUS status = SplitPath(path, true, &parts);
    if (!NT_SUCCESS(status))
        return status;
    Node* node = store->Root.get();
    bool changed = false;
    for (std::u16string_view part : parts) {
        Node* next = Child(node, part);
        if (next == nullptr) {
            if (node->Volatile && !isVolatile)
                return STATUS_CHILD_MUST_BE_VOLATILE;
            next = AddChild(node, part, isVolatile);
            changed = true;
        }
        node = next;
    }
    if (changed && !isVolatile)
        Save(*store);
    return STATUS_SUCCESS;
}

NTSTATUS DeleteKey(std::u16string_view path)
{
    std::shared_ptr<Store> store = CurrentStore();
    std::lock_guard<std::mutex> hold(store->Lock);
    NTSTATUS status;
    Node* node = Find(*store, path, &status);
    if (node == nullptr)
        return status;
    if (node == store->Root.get() || node->Parent == store->Root.get())
        return STATUS_ACCESS_DENIED;
    bool persistent = !node->Volatile;
    RemoveSubtree(node);
    if (persistent)
        Save(*store);
    return STATUS_SUCCESS;
}

bool KeyExists(std::u16string_view path)
{
    std::shared_ptr<Store> store = CurrentStore();
    std::lock_guard<std::mutex> hold(store->Lock);
    NTSTATUS status;
    return Find(*store, path, &status) != nullptr;
}

NTSTATUS SetValue(std::u16string_view path, std::u16string_view name, ULONG type, const void* data, size_t size)
{
    if (size > MaxValueDataBytes || (data == nullptr && size != 0))
        return STATUS_INVALID_PARAMETER;
    std::shared_ptr<Store> store = CurrentStore();
    std::lock_guard<std::mutex> hold(store->Lock);
    NTSTATUS status;
    Node* node = Find(*store, path, &status);
    if (node == nullptr)
        return status;
    const UCHAR* bytes = static_cast<const UCHAR*>(data);
    StoredValue* v = FindValue(node, name);
    if (v == nullptr) {
        node->Values.push_back(StoredValue{std::u16string(name), type, {}});
        v = &node->Values.back();
    }
    v->Type = type;
    v->Data.assign(bytes, bytes + size);
    Touch(node);
    if (!node->Volatile)
        Save(*store);
    return STATUS_SUCCESS;
}

NTSTATUS SetValue(std::u16string_view path, std::u16string_view name, ULONG type, const std::vector<UCHAR>& data)
{
    return SetValue(path, name, type, data.data(), data.size());
}

NTSTATUS SetDword(std::u16string_view path, std::u16string_view name, ULONG value)
{
    return SetValue(path, name, REG_DWORD, &value, sizeof value);
}

NTSTATUS SetString(std::u16string_view path, std::u16string_view name, std::u16string_view text, ULONG type)
{
    std::u16string terminated(text);
    terminated.push_back(u'\0');
    return SetValue(path, name, type, terminated.data(), terminated.size() * sizeof(char16_t));
}

NTSTATUS GetValue(std::u16string_view path, std::u16string_view name, Value* value)
{
    std::shared_ptr<Store> store = CurrentStore();
    std::lock_guard<std::mutex> hold(store->Lock);
    NTSTATUS status;
    Node* node = Find(*store, path, &status);
    if (node == nullptr)
        return status;
    StoredValue* v = FindValue(node, name);
    if (v == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    value->Type = v->Type;
    value->Data = v->Data;
    return STATUS_SUCCESS;
}

std::optional<Value> GetValue(std::u16string_view path, std::u16string_view name)
{
    Value v;
    if (!NT_SUCCESS(GetValue(path, name, &v)))
        return std::nullopt;
    return v;
}

NTSTATUS DeleteValue(std::u16string_view path, std::u16string_view name)
{
    std::shared_ptr<Store> store = CurrentStore();
    std::lock_guard<std::mutex> hold(store->Lock);
    NTSTATUS status;
    Node* node = Find(*store, path, &status);
    if (node == nullptr)
        return status;
    StoredValue* v = FindValue(node, name);
    if (v == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    node->Values.erase(node->Values.begin() + (v - node->Values.data()));
    Touch(node);
    if (!node->Volatile)
        Save(*store);
    return STATUS_SUCCESS;
}

std::vector<std::u16string> SubKeys(std::u16string_view path)
{
    std::shared_ptr<Store> store = CurrentStore();
    std::lock_guard<std::mutex> hold(store->Lock);
    NTSTATUS status;
    std::vector<std::u16string> names;
    if (Node* node = Find(*store, path, &status))
        for (auto& [key, child] : node->Children)
            names.push_back(child->Name);
    return names;
}

std::vector<std::u16string> ValueNames(std::u16string_view path)
{
    std::shared_ptr<Store> store = CurrentStore();
    std::lock_guard<std::mutex> hold(store->Lock);
    NTSTATUS status;
    std::vector<std::u16string> names;
    if (Node* node = Find(*store, path, &status))
        for (const StoredValue& v : node->Values)
            names.push_back(v.Name);
    return names;
}

void SetQueryHook(QueryHook hook)
{
    std::shared_ptr<Store> store = CurrentStore();
    std::lock_guard<std::mutex> hold(store->HookLock);
    store->Hook = std::move(hook);
    store->HookCalls = 0;
}

void FailNext(Operation operation, NTSTATUS status, int count)
{
    std::shared_ptr<Store> store = CurrentStore();
    std::lock_guard<std::mutex> hold(store->Lock);
    if (count <= 0)
        store->Failures.erase(operation);
    else
        store->Failures[operation] = Store::Failure{status, count};
}

void ClearFailures()
{
    std::shared_ptr<Store> store = CurrentStore();
    std::lock_guard<std::mutex> hold(store->Lock);
    store->Failures.clear();
}

Counters GetCounters()
{
    std::shared_ptr<Store> store = CurrentStore();
    std::lock_guard<std::mutex> hold(store->Lock);
    return store->Count;
}

// ---------------------------------------------------------------------------
// Machine start and shutdown

void Start(const std::filesystem::path& folder)
{
    std::filesystem::path file = folder.empty() ? std::filesystem::path() : folder / "registry.txt";
    std::shared_ptr<Store> store = NewStore(file);
    {
        std::lock_guard<std::mutex> hold(store->Lock);
        if (!file.empty()) {
            std::string why;
            // A new machine has no file yet; only one that cannot be read is worth a word.
            if (!Load(*store, file, &why) && std::filesystem::exists(file))
                ex::Diagnostic("registry", "%s: %s; starting with an empty registry", file.string().c_str(),
                               why.c_str());
        }
        AddStandardKeys(*store);
    }
    std::lock_guard<std::mutex> hold(CurrentLock);
    CurrentSlot() = store;
}

void Stop()
{
    std::lock_guard<std::mutex> hold(CurrentLock);
    CurrentSlot().reset();
}

std::filesystem::path StoreFile()
{
    return CurrentStore()->File;
}

}  // namespace reg

namespace {

// Before the object manager (its shutdown closes leaked key handles, whose
// objects keep their nodes alive on their own) and after the pool.
constexpr int RegistryOrder = machine::ServicesOrder - 900;

void StartRegistry(machine::Machine& m)
{
    reg::Start(m.Folder());
}

void StopRegistry(machine::Machine&)
{
    reg::Stop();
}

const bool Registered = (machine::RegisterSubsystem(RegistryOrder, StartRegistry, StopRegistry), true);

}  // namespace
