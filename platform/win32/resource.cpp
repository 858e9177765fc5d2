// Module resources: the FenlowResources table a module exports (winres.h),
// found through the loader, or the table set for a program the loader did
// not load. The table is the module's own data, but a module is no more
// trusted than any image: entries are bounded and checked before use.
#include <map>
#include <mutex>
#include <string_view>

#include "ob/process.h"
#include "rtl/unicode.h"
#include "win32/resources.h"
#include "win32/win32.h"

namespace {

// No module carries more; a larger count is a corrupt table.
constexpr DWORD MaxResources = 65536;

struct ResourceState {
    std::mutex Lock;
    std::map<std::pair<ULONG, uintptr_t>, const FENLOW_RESOURCE_TABLE*> Tables;
    int FailCount = 0;
    DWORD FailError = 0;
};

ResourceState& S()
{
    static ResourceState* state = new ResourceState;
    return *state;
}

HMODULE Program(HMODULE module) { return module != nullptr ? module : GetModuleHandleW(nullptr); }

const FENLOW_RESOURCE_TABLE* TableOf(HMODULE module)
{
    ULONG pid = ob::CurrentProcess()->UniqueProcessId;
    {
        ResourceState& s = S();
        std::lock_guard<std::mutex> hold(s.Lock);
        auto it = s.Tables.find({pid, reinterpret_cast<uintptr_t>(module)});
        if (it != s.Tables.end())
            return it->second;
    }
    DWORD saved = GetLastError();
    auto* table = reinterpret_cast<const FENLOW_RESOURCE_TABLE*>(GetProcAddress(module, FENLOW_RESOURCES_EXPORT));
    SetLastError(saved);
    if (table == nullptr || table->Count > MaxResources || (table->Count > 0 && table->Entries == nullptr))
        return nullptr;
    return table;
}

// A name or type: an ordinal, or a text ("#123" is the ordinal 123).
struct Key {
    bool Ordinal = false;
    WORD Id = 0;
    std::u16string_view Text;
};

Key KeyOf(LPCWSTR p)
{
    Key k;
    if (IS_INTRESOURCE(p)) {
        k.Ordinal = true;
        k.Id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(p));
        return k;
    }
    std::u16string_view text(p);
    if (text.size() > 1 && text.size() <= 6 && text[0] == u'#') {
        ULONG value = 0;
        bool digits = true;
        for (char16_t c : text.substr(1)) {
            if (c < u'0' || c > u'9') {
                digits = false;
                break;
            }
            value = value * 10 + (c - u'0');
        }
        if (digits && value <= 0xFFFF) {
            k.Ordinal = true;
            k.Id = static_cast<WORD>(value);
            return k;
        }
    }
    k.Text = text;
    return k;
}

bool Matches(const Key& k, LPCWSTR stored)
{
    if (stored == nullptr)
        return false;
    Key s = KeyOf(stored);
    if (k.Ordinal || s.Ordinal)
        return k.Ordinal && s.Ordinal && k.Id == s.Id;
    return rtl::EqualNoCase(k.Text, s.Text);
}

const FENLOW_RESOURCE* EntryOf(HMODULE module, HRSRC info)
{
    const FENLOW_RESOURCE_TABLE* table = TableOf(Program(module));
    auto* entry = reinterpret_cast<const FENLOW_RESOURCE*>(info);
    if (table == nullptr || entry == nullptr || entry < table->Entries || entry >= table->Entries + table->Count)
        return nullptr;
    return entry;
}

HRSRC Find(HMODULE module, LPCWSTR name, LPCWSTR type)
{
    {
        ResourceState& s = S();
        std::lock_guard<std::mutex> hold(s.Lock);
        if (s.FailCount > 0) {
            --s.FailCount;
            SetLastError(s.FailError);
            return nullptr;
        }
    }
    if (name == nullptr || type == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const FENLOW_RESOURCE_TABLE* table = TableOf(Program(module));
    if (table == nullptr) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    Key t = KeyOf(type);
    Key n = KeyOf(name);
    bool typeSeen = false;
    for (DWORD i = 0; i < table->Count; ++i) {
        const FENLOW_RESOURCE& e = table->Entries[i];
        if (!Matches(t, e.Type))
            continue;
        typeSeen = true;
        if (Matches(n, e.Name) && (e.Data != nullptr || e.Size == 0))
            return reinterpret_cast<HRSRC>(const_cast<FENLOW_RESOURCE*>(&e));
    }
    SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

}  // namespace

namespace win32 {

void SetModuleResources(PEPROCESS process, HMODULE module, const FENLOW_RESOURCE_TABLE* table)
{
    ResourceState& s = S();
    std::lock_guard<std::mutex> hold(s.Lock);
    auto key = std::make_pair(process->UniqueProcessId, reinterpret_cast<uintptr_t>(module));
    if (table == nullptr)
        s.Tables.erase(key);
    else
        s.Tables[key] = table;
}

void FailNextFindResource(DWORD error, int count)
{
    ResourceState& s = S();
    std::lock_guard<std::mutex> hold(s.Lock);
    s.FailCount = count;
    s.FailError = error;
}

void ClearResourceFaults()
{
    {
        ResourceState& s = S();
        std::lock_guard<std::mutex> hold(s.Lock);
        s.FailCount = 0;
    }
    FailNextGlobalAlloc(0);
}

}  // namespace win32

extern "C" {

HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType)
{
    return Find(hModule, lpName, lpType);
}

HRSRC WINAPI FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage)
{
    // One language per resource here.
    return Find(hModule, lpName, lpType);
}

DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo)
{
    const FENLOW_RESOURCE* e = EntryOf(hModule, hResInfo);
    if (e == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return e->Size;
}

HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo)
{
    const FENLOW_RESOURCE* e = EntryOf(hModule, hResInfo);
    if (e == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return const_cast<void*>(e->Data);
}

LPVOID WINAPI LockResource(HGLOBAL hResData)
{
    return hResData;
}

BOOL WINAPI FreeResource(HGLOBAL hResData)
{
    return FALSE;   // what the platform answers; nothing to free
}

}  // extern "C"
