// Key objects and the registry's system services.
#include <cstring>

#include "ex/exutil.h"
#include "ob/object.h"
#include "ob/process.h"
#include "reg/store.h"
#include "rtl/rtlinternal.h"
#include "rtl/unicode.h"

namespace reg {
namespace {

// The body of a key object: the node it opened. A deleted node stays alive
// as long as a handle refers to it; every call on it reports STATUS_KEY_DELETED.
struct KeyBody {
    std::shared_ptr<Store> Owner;
    std::shared_ptr<Node> Key;
};

constexpr ULONG NoClass = 0xFFFFFFFF;

void DeleteKeyBody(void* body)
{
    static_cast<KeyBody*>(body)->~KeyBody();
}

// The last handle of a key object ends the notifications asked through it.
void CloseKeyBody(void* body, PEPROCESS, ULONG_PTR remainingHandles)
{
    if (remainingHandles != 0)
        return;
    auto* key = static_cast<KeyBody*>(body);
    if (key->Owner == nullptr || key->Key == nullptr)
        return;
    std::lock_guard<std::mutex> hold(key->Owner->Lock);
    FireWatches(key->Key.get(), body);
}

bool ConfigureKeyType()
{
    ob::TypeInfo info;
    info.Delete = DeleteKeyBody;
    info.Close = CloseKeyBody;
    info.Mapping = GENERIC_MAPPING{KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};
    ob::ConfigureType(*CmKeyObjectType, info);
    return true;
}

const bool KeyTypeConfigured = ConfigureKeyType();

// Registry calls run at PASSIVE_LEVEL only, as on the platform (not even at
// APC_LEVEL, which a held fast mutex or guarded region would be).
void CheckIrql(const char* api)
{
    KIRQL irql = ex::CurrentIrql();
    if (irql > PASSIVE_LEVEL)
        ex::BugCheck(IRQL_NOT_LESS_OR_EQUAL, irql, PASSIVE_LEVEL, 0, 0, "registry", "%s at IRQL %u", api, irql);
}

// A referenced key body; the caller dereferences it.
class KeyRef {
public:
    NTSTATUS Open(HANDLE handle, ACCESS_MASK access, KPROCESSOR_MODE mode)
    {
        void* body = nullptr;
        NTSTATUS status = ob::ReferenceByHandle(handle, access, *CmKeyObjectType, mode, &body);
        if (NT_SUCCESS(status))
            Body = static_cast<KeyBody*>(body);
        return status;
    }
    ~KeyRef()
    {
        if (Body != nullptr)
            ObfDereferenceObject(Body);
    }
    KeyBody* operator->() const { return Body; }
    const void* Object() const { return Body; }

private:
    KeyBody* Body = nullptr;
};

NTSTATUS CheckName(PCUNICODE_STRING name)
{
    if (name == nullptr)
        return STATUS_SUCCESS;
    if ((name->Length & 1) != 0 || name->Length > name->MaximumLength ||
        (name->Buffer == nullptr && name->Length != 0) || name->Length / sizeof(WCHAR) > MaxValueNameChars)
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

// Makes a handle to a key object over node.
NTSTATUS NewKeyHandle(KPROCESSOR_MODE mode, const std::shared_ptr<Store>& store, std::shared_ptr<Node> node,
                      ACCESS_MASK access, ULONG attributes, PHANDLE out)
{
    void* body = nullptr;
    NTSTATUS status = ob::CreateObject(*CmKeyObjectType, sizeof(KeyBody), std::u16string_view(), &body,
                                       [&](void* b) { new (b) KeyBody{store, std::move(node)}; });
    if (!NT_SUCCESS(status))
        return status;
    if (mode != KernelMode)
        attributes &= ~static_cast<ULONG>(OBJ_KERNEL_HANDLE);
    status = ob::InsertHandle(ob::CurrentProcess(), body, access, attributes, out);
    ObfDereferenceObject(body);
    return status;
}

// Resolves the attributes to the parent node and the components below it.
// Takes the store lock through *hold.
NTSTATUS Resolve(KPROCESSOR_MODE mode, POBJECT_ATTRIBUTES attributes, ACCESS_MASK rootAccess,
                 std::shared_ptr<Store>* store, std::shared_ptr<Node>* start, std::u16string* path,
                 std::vector<std::u16string_view>* parts)
{
    if (attributes == nullptr)
        return STATUS_INVALID_PARAMETER;
    PCUNICODE_STRING name = attributes->ObjectName;
    if (name != nullptr && ((name->Length & 1) != 0 || (name->Buffer == nullptr && name->Length != 0)))
        return STATUS_OBJECT_NAME_INVALID;
    *path = std::u16string(rtl::View(name));
    if (attributes->RootDirectory != nullptr) {
        KeyRef root;
        NTSTATUS status = root.Open(attributes->RootDirectory, rootAccess, mode);
        if (!NT_SUCCESS(status))
            return status;
        *store = root->Owner;
        *start = root->Key;
        return SplitPath(*path, false, parts);
    }
    if (name == nullptr || path->empty())
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    *store = CurrentStore();
    *start = (*store)->Root;
    return SplitPath(*path, true, parts);
}

ULONG Align(ULONG offset, ULONG alignment)
{
    return (offset + alignment - 1) & ~(alignment - 1);
}

// Copies a record built in full into the caller's buffer by the platform's
// sizing rules: below the fixed part nothing is written (BUFFER_TOO_SMALL);
// below the whole record what fits is written (BUFFER_OVERFLOW).
NTSTATUS Deliver(const std::vector<UCHAR>& record, ULONG fixedPart, PVOID buffer, ULONG length, PULONG resultLength)
{
    *resultLength = static_cast<ULONG>(record.size());
    if (length < fixedPart)
        return STATUS_BUFFER_TOO_SMALL;
    if (buffer == nullptr)
        return STATUS_INVALID_PARAMETER;
    ULONG n = length < record.size() ? length : static_cast<ULONG>(record.size());
    std::memcpy(buffer, record.data(), n);
    return n < record.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

template <typename T>
void Put(std::vector<UCHAR>& record, size_t offset, T value)
{
    std::memcpy(record.data() + offset, &value, sizeof value);
}

void PutName(std::vector<UCHAR>& record, size_t offset, std::u16string_view name)
{
    std::memcpy(record.data() + offset, name.data(), name.size() * sizeof(char16_t));
}

NTSTATUS BuildValueRecord(const StoredValue& v, KEY_VALUE_INFORMATION_CLASS cls, std::vector<UCHAR>* record,
                          ULONG* fixedPart)
{
    ULONG nameBytes = static_cast<ULONG>(v.Name.size() * sizeof(char16_t));
    ULONG dataBytes = static_cast<ULONG>(v.Data.size());
    switch (cls) {
    case KeyValueBasicInformation:
        *fixedPart = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
        record->assign(*fixedPart + nameBytes, 0);
        Put<ULONG>(*record, offsetof(KEY_VALUE_BASIC_INFORMATION, TitleIndex), 0);
        Put<ULONG>(*record, offsetof(KEY_VALUE_BASIC_INFORMATION, Type), v.Type);
        Put<ULONG>(*record, offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength), nameBytes);
        PutName(*record, *fixedPart, v.Name);
        return STATUS_SUCCESS;
    case KeyValueFullInformation:
    case KeyValueFullInformationAlign64: {
        *fixedPart = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        ULONG dataOffset = Align(*fixedPart + nameBytes, cls == KeyValueFullInformation ? 4 : 8);
        record->assign(dataOffset + dataBytes, 0);
        Put<ULONG>(*record, offsetof(KEY_VALUE_FULL_INFORMATION, TitleIndex), 0);
        Put<ULONG>(*record, offsetof(KEY_VALUE_FULL_INFORMATION, Type), v.Type);
        Put<ULONG>(*record, offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset), dataOffset);
        Put<ULONG>(*record, offsetof(KEY_VALUE_FULL_INFORMATION, DataLength), dataBytes);
        Put<ULONG>(*record, offsetof(KEY_VALUE_FULL_INFORMATION, NameLength), nameBytes);
        PutName(*record, *fixedPart, v.Name);
        if (dataBytes != 0)
            std::memcpy(record->data() + dataOffset, v.Data.data(), dataBytes);
        return STATUS_SUCCESS;
    }
    case KeyValuePartialInformation:
        *fixedPart = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
        record->assign(*fixedPart + dataBytes, 0);
        Put<ULONG>(*record, offsetof(KEY_VALUE_PARTIAL_INFORMATION, TitleIndex), 0);
        Put<ULONG>(*record, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type), v.Type);
        Put<ULONG>(*record, offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength), dataBytes);
        if (dataBytes != 0)
            std::memcpy(record->data() + *fixedPart, v.Data.data(), dataBytes);
        return STATUS_SUCCESS;
    case KeyValuePartialInformationAlign64:
        *fixedPart = offsetof(KEY_VALUE_PARTIAL_INFORMATION_ALIGN64, Data);
        record->assign(*fixedPart + dataBytes, 0);
        Put<ULONG>(*record, offsetof(KEY_VALUE_PARTIAL_INFORMATION_ALIGN64, Type), v.Type);
        Put<ULONG>(*record, offsetof(KEY_VALUE_PARTIAL_INFORMATION_ALIGN64, DataLength), dataBytes);
        if (dataBytes != 0)
            std::memcpy(record->data() + *fixedPart, v.Data.data(), dataBytes);
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS BuildKeyRecord(const Node& node, KEY_INFORMATION_CLASS cls, std::vector<UCHAR>* record, ULONG* fixedPart)
{
    ULONG nameBytes = static_cast<ULONG>(node.Name.size() * sizeof(char16_t));
    switch (cls) {
    case KeyBasicInformation:
        *fixedPart = offsetof(KEY_BASIC_INFORMATION, Name);
        record->assign(*fixedPart + nameBytes, 0);
        Put<LONGLONG>(*record, offsetof(KEY_BASIC_INFORMATION, LastWriteTime), node.LastWriteTime);
        Put<ULONG>(*record, offsetof(KEY_BASIC_INFORMATION, NameLength), nameBytes);
        PutName(*record, *fixedPart, node.Name);
        return STATUS_SUCCESS;
    case KeyNodeInformation:
        *fixedPart = offsetof(KEY_NODE_INFORMATION, Name);
        record->assign(*fixedPart + nameBytes, 0);
        Put<LONGLONG>(*record, offsetof(KEY_NODE_INFORMATION, LastWriteTime), node.LastWriteTime);
        Put<ULONG>(*record, offsetof(KEY_NODE_INFORMATION, ClassOffset), NoClass);
        Put<ULONG>(*record, offsetof(KEY_NODE_INFORMATION, NameLength), nameBytes);
        PutName(*record, *fixedPart, node.Name);
        return STATUS_SUCCESS;
    case KeyFullInformation: {
        *fixedPart = offsetof(KEY_FULL_INFORMATION, Class);
        record->assign(*fixedPart, 0);
        ULONG maxName = 0, maxValueName = 0, maxData = 0;
        for (const auto& [key, child] : node.Children)
            maxName = std::max<ULONG>(maxName, static_cast<ULONG>(child->Name.size() * sizeof(char16_t)));
        for (const StoredValue& v : node.Values) {
            maxValueName = std::max<ULONG>(maxValueName, static_cast<ULONG>(v.Name.size() * sizeof(char16_t)));
            maxData = std::max<ULONG>(maxData, static_cast<ULONG>(v.Data.size()));
        }
        Put<LONGLONG>(*record, offsetof(KEY_FULL_INFORMATION, LastWriteTime), node.LastWriteTime);
        Put<ULONG>(*record, offsetof(KEY_FULL_INFORMATION, ClassOffset), NoClass);
        Put<ULONG>(*record, offsetof(KEY_FULL_INFORMATION, SubKeys), static_cast<ULONG>(node.Children.size()));
        Put<ULONG>(*record, offsetof(KEY_FULL_INFORMATION, MaxNameLen), maxName);
        Put<ULONG>(*record, offsetof(KEY_FULL_INFORMATION, Values), static_cast<ULONG>(node.Values.size()));
        Put<ULONG>(*record, offsetof(KEY_FULL_INFORMATION, MaxValueNameLen), maxValueName);
        Put<ULONG>(*record, offsetof(KEY_FULL_INFORMATION, MaxValueDataLen), maxData);
        return STATUS_SUCCESS;
    }
    case KeyNameInformation: {
        std::u16string path = FullPath(&node);
        ULONG pathBytes = static_cast<ULONG>(path.size() * sizeof(char16_t));
        *fixedPart = offsetof(KEY_NAME_INFORMATION, Name);
        record->assign(*fixedPart + pathBytes, 0);
        Put<ULONG>(*record, offsetof(KEY_NAME_INFORMATION, NameLength), pathBytes);
        PutName(*record, *fixedPart, path);
        return STATUS_SUCCESS;
    }
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CheckRecordCall(PVOID buffer, ULONG length, PULONG resultLength)
{
    if (resultLength == nullptr || (buffer == nullptr && length != 0))
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------

NTSTATUS NtOpenKey(KPROCESSOR_MODE mode, PHANDLE keyHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes)
{
    CheckIrql("ZwOpenKey");
    if (keyHandle == nullptr)
        return STATUS_INVALID_PARAMETER;
    *keyHandle = nullptr;
    std::shared_ptr<Store> store;
    std::shared_ptr<Node> start;
    std::u16string path;
    std::vector<std::u16string_view> parts;
    NTSTATUS status = Resolve(mode, attributes, 0, &store, &start, &path, &parts);
    if (!NT_SUCCESS(status))
        return status;
    std::shared_ptr<Node> node;
    {
        std::lock_guard<std::mutex> hold(store->Lock);
        status = TakeFailure(*store, Operation::Open);
        if (!NT_SUCCESS(status))
            return status;
        if (start->Deleted)
            return STATUS_KEY_DELETED;
        Node* found = Walk(start.get(), parts, parts.size());
        if (found == nullptr)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        node = SharedOf(*store, found);
    }
    return NewKeyHandle(mode, store, std::move(node), access, attributes->Attributes, keyHandle);
}

NTSTATUS NtCreateKey(KPROCESSOR_MODE mode, PHANDLE keyHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                     ULONG createOptions, PULONG disposition)
{
    CheckIrql("ZwCreateKey");
    if (keyHandle == nullptr)
        return STATUS_INVALID_PARAMETER;
    *keyHandle = nullptr;
    constexpr ULONG knownOptions = REG_OPTION_VOLATILE | REG_OPTION_BACKUP_RESTORE;
    if ((createOptions & ~knownOptions) != 0)
        return STATUS_INVALID_PARAMETER;
    bool isVolatile = (createOptions & REG_OPTION_VOLATILE) != 0;
    std::shared_ptr<Store> store;
    std::shared_ptr<Node> start;
    std::u16string path;
    std::vector<std::u16string_view> parts;
    NTSTATUS status = Resolve(mode, attributes, KEY_CREATE_SUB_KEY, &store, &start, &path, &parts);
    if (!NT_SUCCESS(status))
        return status;
    std::shared_ptr<Node> node;
    ULONG result;
    {
        std::lock_guard<std::mutex> hold(store->Lock);
        status = TakeFailure(*store, Operation::Create);
        if (!NT_SUCCESS(status))
            return status;
        if (start->Deleted)
            return STATUS_KEY_DELETED;
        if (parts.empty()) {
            node = start;
            result = REG_OPENED_EXISTING_KEY;
        } else {
            Node* parent = Walk(start.get(), parts, parts.size() - 1);
            if (parent == nullptr)
                return STATUS_OBJECT_NAME_NOT_FOUND;
            Node* existing = Child(parent, parts.back());
            if (existing != nullptr) {
                node = SharedOf(*store, existing);
                result = REG_OPENED_EXISTING_KEY;
            } else {
                if (parent->Volatile && !isVolatile)
                    return STATUS_CHILD_MUST_BE_VOLATILE;
                node = SharedOf(*store, AddChild(parent, parts.back(), isVolatile));
                result = REG_CREATED_NEW_KEY;
                if (!isVolatile)
                    Save(*store);
            }
        }
    }
    status = NewKeyHandle(mode, store, std::move(node), access, attributes->Attributes, keyHandle);
    if (NT_SUCCESS(status) && disposition != nullptr)
        *disposition = result;
    return status;
}

NTSTATUS NtQueryValueKey(KPROCESSOR_MODE mode, HANDLE key, PCUNICODE_STRING name, KEY_VALUE_INFORMATION_CLASS cls,
                         PVOID buffer, ULONG length, PULONG resultLength)
{
    CheckIrql("ZwQueryValueKey");
    NTSTATUS status = CheckRecordCall(buffer, length, resultLength);
    if (!NT_SUCCESS(status))
        return status;
    status = CheckName(name);
    if (!NT_SUCCESS(status))
        return status;
    KeyRef k;
    status = k.Open(key, KEY_QUERY_VALUE, mode);
    if (!NT_SUCCESS(status))
        return status;
    Store& store = *k->Owner;
    std::u16string valueName(rtl::View(name));
    {
        QueryHook hook;
        int call;
        {
            std::lock_guard<std::mutex> hold(store.HookLock);
            hook = store.Hook;
            call = store.HookCalls++;
        }
        if (hook) {
            std::u16string keyPath;
            {
                std::lock_guard<std::mutex> hold(store.Lock);
                keyPath = FullPath(k->Key.get());
            }
            hook(keyPath, valueName, call);
        }
    }
    std::vector<UCHAR> record;
    ULONG fixedPart = 0;
    {
        std::lock_guard<std::mutex> hold(store.Lock);
        ++store.Count.Queries;
        status = TakeFailure(store, Operation::QueryValue);
        if (!NT_SUCCESS(status))
            return status;
        if (k->Key->Deleted)
            return STATUS_KEY_DELETED;
        StoredValue* v = FindValue(k->Key.get(), valueName);
        if (v == nullptr)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        status = BuildValueRecord(*v, cls, &record, &fixedPart);
        if (!NT_SUCCESS(status))
            return status;
    }
    return Deliver(record, fixedPart, buffer, length, resultLength);
}

NTSTATUS NtEnumerateValueKey(KPROCESSOR_MODE mode, HANDLE key, ULONG index, KEY_VALUE_INFORMATION_CLASS cls,
                             PVOID buffer, ULONG length, PULONG resultLength)
{
    CheckIrql("ZwEnumerateValueKey");
    NTSTATUS status = CheckRecordCall(buffer, length, resultLength);
    if (!NT_SUCCESS(status))
        return status;
    KeyRef k;
    status = k.Open(key, KEY_QUERY_VALUE, mode);
    if (!NT_SUCCESS(status))
        return status;
    Store& store = *k->Owner;
    std::vector<UCHAR> record;
    ULONG fixedPart = 0;
    {
        std::lock_guard<std::mutex> hold(store.Lock);
        status = TakeFailure(store, Operation::Enumerate);
        if (!NT_SUCCESS(status))
            return status;
        if (k->Key->Deleted)
            return STATUS_KEY_DELETED;
        if (index >= k->Key->Values.size())
            return STATUS_NO_MORE_ENTRIES;
        status = BuildValueRecord(k->Key->Values[index], cls, &record, &fixedPart);
        if (!NT_SUCCESS(status))
            return status;
    }
    return Deliver(record, fixedPart, buffer, length, resultLength);
}

NTSTATUS NtSetValueKey(KPROCESSOR_MODE mode, HANDLE key, PCUNICODE_STRING name, ULONG type, const void* data,
                       ULONG size)
{
    CheckIrql("ZwSetValueKey");
    NTSTATUS status = CheckName(name);
    if (!NT_SUCCESS(status))
        return status;
    if ((data == nullptr && size != 0) || size > MaxValueDataBytes)
        return STATUS_INVALID_PARAMETER;
    KeyRef k;
    status = k.Open(key, KEY_SET_VALUE, mode);
    if (!NT_SUCCESS(status))
        return status;
    Store& store = *k->Owner;
    std::lock_guard<std::mutex> hold(store.Lock);
    status = TakeFailure(store, Operation::SetValue);
    if (!NT_SUCCESS(status))
        return status;
    Node* node = k->Key.get();
    if (node->Deleted)
        return STATUS_KEY_DELETED;
    std::u16string_view valueName = rtl::View(name);
    StoredValue* v = FindValue(node, valueName);
    if (v == nullptr) {
        node->Values.push_back(StoredValue{std::u16string(valueName), type, {}});
        v = &node->Values.back();
    }
    const UCHAR* bytes = static_cast<const UCHAR*>(data);
    v->Type = type;
    v->Data.assign(bytes, bytes + size);
    Touch(node);
    if (!node->Volatile)
        Save(store);
    return STATUS_SUCCESS;
}

NTSTATUS NtDeleteValueKey(KPROCESSOR_MODE mode, HANDLE key, PCUNICODE_STRING name)
{
    CheckIrql("ZwDeleteValueKey");
    NTSTATUS status = CheckName(name);
    if (!NT_SUCCESS(status))
        return status;
    KeyRef k;
    status = k.Open(key, KEY_SET_VALUE, mode);
    if (!NT_SUCCESS(status))
        return status;
    Store& store = *k->Owner;
    std::lock_guard<std::mutex> hold(store.Lock);
    status = TakeFailure(store, Operation::DeleteValue);
    if (!NT_SUCCESS(status))
        return status;
    Node* node = k->Key.get();
    if (node->Deleted)
        return STATUS_KEY_DELETED;
    StoredValue* v = FindValue(node, rtl::View(name));
    if (v == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    node->Values.erase(node->Values.begin() + (v - node->Values.data()));
    Touch(node);
    if (!node->Volatile)
        Save(store);
    return STATUS_SUCCESS;
}

NTSTATUS NtDeleteKey(KPROCESSOR_MODE mode, HANDLE key)
{
    CheckIrql("ZwDeleteKey");
    KeyRef k;
    NTSTATUS status = k.Open(key, DELETE, mode);
    if (!NT_SUCCESS(status))
        return status;
    Store& store = *k->Owner;
    std::lock_guard<std::mutex> hold(store.Lock);
    status = TakeFailure(store, Operation::DeleteKey);
    if (!NT_SUCCESS(status))
        return status;
    Node* node = k->Key.get();
    if (node->Deleted)
        return STATUS_KEY_DELETED;
    if (node == store.Root.get() || node->Parent == store.Root.get())
        return STATUS_ACCESS_DENIED;
    if (!node->Children.empty())
        return STATUS_CANNOT_DELETE;
    bool persistent = !node->Volatile;
    RemoveSubtree(node);
    if (persistent)
        Save(store);
    return STATUS_SUCCESS;
}

NTSTATUS NotifyChangeKey(KPROCESSOR_MODE mode, HANDLE key, HANDLE event, ULONG filter, bool watchTree)
{
    CheckIrql("ZwNotifyChangeKey");
    if ((filter & ~REG_LEGAL_CHANGE_FILTER) != 0 || (filter & ~REG_NOTIFY_THREAD_AGNOSTIC) == 0)
        return STATUS_INVALID_PARAMETER;
    KeyRef k;
    NTSTATUS status = k.Open(key, KEY_NOTIFY, mode);
    if (!NT_SUCCESS(status))
        return status;
    void* eventBody = nullptr;
    status = ob::ReferenceByHandle(event, EVENT_MODIFY_STATE, *ExEventObjectType, mode, &eventBody);
    if (!NT_SUCCESS(status))
        return status;
    auto* ke = static_cast<PKEVENT>(eventBody);
    KeClearEvent(ke);
    Store& store = *k->Owner;
    std::lock_guard<std::mutex> hold(store.Lock);
    Node* node = k->Key.get();
    if (node->Deleted) {
        ObfDereferenceObject(ke);
        return STATUS_KEY_DELETED;
    }
    // The key object is the body behind the handle: its last close ends the watch.
    node->Watches.push_back(std::make_shared<Watch>(Watch{k.Object(), filter, watchTree, ke}));
    return STATUS_PENDING;
}

NTSTATUS NtQueryKey(KPROCESSOR_MODE mode, HANDLE key, KEY_INFORMATION_CLASS cls, PVOID buffer, ULONG length,
                    PULONG resultLength)
{
    CheckIrql("ZwQueryKey");
    NTSTATUS status = CheckRecordCall(buffer, length, resultLength);
    if (!NT_SUCCESS(status))
        return status;
    KeyRef k;
    status = k.Open(key, cls == KeyNameInformation ? 0 : KEY_QUERY_VALUE, mode);
    if (!NT_SUCCESS(status))
        return status;
    Store& store = *k->Owner;
    std::vector<UCHAR> record;
    ULONG fixedPart = 0;
    {
        std::lock_guard<std::mutex> hold(store.Lock);
        if (k->Key->Deleted)
            return STATUS_KEY_DELETED;
        status = BuildKeyRecord(*k->Key, cls, &record, &fixedPart);
        if (!NT_SUCCESS(status))
            return status;
    }
    return Deliver(record, fixedPart, buffer, length, resultLength);
}

NTSTATUS NtEnumerateKey(KPROCESSOR_MODE mode, HANDLE key, ULONG index, KEY_INFORMATION_CLASS cls, PVOID buffer,
                        ULONG length, PULONG resultLength)
{
    CheckIrql("ZwEnumerateKey");
    NTSTATUS status = CheckRecordCall(buffer, length, resultLength);
    if (!NT_SUCCESS(status))
        return status;
    if (cls == KeyNameInformation)
        return STATUS_INVALID_PARAMETER;
    KeyRef k;
    status = k.Open(key, KEY_ENUMERATE_SUB_KEYS, mode);
    if (!NT_SUCCESS(status))
        return status;
    Store& store = *k->Owner;
    std::vector<UCHAR> record;
    ULONG fixedPart = 0;
    {
        std::lock_guard<std::mutex> hold(store.Lock);
        status = TakeFailure(store, Operation::Enumerate);
        if (!NT_SUCCESS(status))
            return status;
        if (k->Key->Deleted)
            return STATUS_KEY_DELETED;
        if (index >= k->Key->Children.size())
            return STATUS_NO_MORE_ENTRIES;
        auto it = k->Key->Children.begin();
        std::advance(it, index);
        status = BuildKeyRecord(*it->second, cls, &record, &fixedPart);
        if (!NT_SUCCESS(status))
            return status;
    }
    return Deliver(record, fixedPart, buffer, length, resultLength);
}

NTSTATUS KeyPathOfHandle(KPROCESSOR_MODE mode, HANDLE key, std::u16string* path)
{
    KeyRef k;
    NTSTATUS status = k.Open(key, 0, mode);
    if (!NT_SUCCESS(status))
        return status;
    std::lock_guard<std::mutex> hold(k->Owner->Lock);
    if (k->Key->Deleted)
        return STATUS_KEY_DELETED;
    *path = FullPath(k->Key.get());
    return STATUS_SUCCESS;
}

}  // namespace reg

extern "C" {

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes)
{
    return reg::NtOpenKey(KernelMode, KeyHandle, DesiredAccess, ObjectAttributes);
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition)
{
    UNREFERENCED_PARAMETER(TitleIndex);
    UNREFERENCED_PARAMETER(Class);
    return reg::NtCreateKey(KernelMode, KeyHandle, DesiredAccess, ObjectAttributes, CreateOptions, Disposition);
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle)
{
    return reg::NtDeleteKey(KernelMode, KeyHandle);
}

NTSTATUS ZwFlushKey(HANDLE KeyHandle)
{
    reg::CheckIrql("ZwFlushKey");
    // Every change is already on disk.
    std::u16string path;
    return reg::KeyPathOfHandle(KernelMode, KeyHandle, &path);
}

NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                    PULONG ResultLength)
{
    return reg::NtQueryKey(KernelMode, KeyHandle, KeyInformationClass, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength)
{
    return reg::NtEnumerateKey(KernelMode, KeyHandle, Index, KeyInformationClass, KeyInformation, Length,
                               ResultLength);
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength)
{
    return reg::NtQueryValueKey(KernelMode, KeyHandle, ValueName, KeyValueInformationClass, KeyValueInformation,
                                Length, ResultLength);
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
    return reg::NtEnumerateValueKey(KernelMode, KeyHandle, Index, KeyValueInformationClass, KeyValueInformation,
                                    Length, ResultLength);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize)
{
    UNREFERENCED_PARAMETER(TitleIndex);
    return reg::NtSetValueKey(KernelMode, KeyHandle, ValueName, Type, Data, DataSize);
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
    return reg::NtDeleteValueKey(KernelMode, KeyHandle, ValueName);
}

}  // extern "C"
