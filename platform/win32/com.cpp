// The COM runtime for user mode: apartments counted per thread and process,
// in-process servers found under HKEY_CLASSES_ROOT\CLSID and loaded into the
// calling process, and task memory.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <objbase.h>
#include <windows.h>

#include "machine/machine.h"
#include "ob/process.h"
#include "rtl/unicode.h"
#include "win32/com.h"
#include "win32/modules.h"

namespace win32 {
namespace {

// A server path longer than the platform's longest path is not one.
constexpr DWORD MaxServerPathBytes = 32767 * sizeof(WCHAR);
constexpr DWORD KnownCoInitFlags =
    COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;

struct Apartment {
    int Count = 0;
    bool Multithreaded = false;
};

struct Server {
    std::u16string Path;    // as registered, for finding it again
    HMODULE Module;         // one reference of the runtime's own
};

// Per process. Lock is taken before the loader lock: the runtime loads,
// asks and unloads its servers while holding it, so no server is unloaded
// between the lookup of its class object and the call.
struct ProcessCom {
    std::recursive_mutex Lock;
    std::map<uint64_t, Apartment> Threads;     // by machine thread serial
    std::vector<Server> Servers;
};

struct Runtime {
    std::mutex Lock;        // everything below
    bool SlotRegistered = false;
    size_t Slot = 0;
    int FailTaskAllocs = 0;
    ComCounters Count{};
};

Runtime& R()
{
    static Runtime* runtime = new Runtime;
    return *runtime;
}

// The runtime's references die with the process; the loader unloads its modules.
void ProcessEnded(PEPROCESS, void* value)
{
    delete static_cast<ProcessCom*>(value);
}

ProcessCom* ComOf(PEPROCESS process)
{
    Runtime& r = R();
    std::lock_guard<std::mutex> hold(r.Lock);
    if (!r.SlotRegistered) {
        r.Slot = ob::RegisterProcessSlot(ProcessEnded);
        r.SlotRegistered = true;
    }
    void*& slot = process->Slots[r.Slot];
    if (slot == nullptr)
        slot = new ProcessCom;
    return static_cast<ProcessCom*>(slot);
}

template <typename F>
void Count(F change)
{
    Runtime& r = R();
    std::lock_guard<std::mutex> hold(r.Lock);
    change(r.Count);
}

uint64_t ThreadKey()
{
    return machine::RequireCurrentThread("COM")->Serial;
}

// The registered path of the class's in-process server. The registry is
// outside input: the value may lack its terminator, carry text after a NUL,
// or be of another type.
HRESULT ServerPath(REFCLSID clsid, std::u16string* path)
{
    WCHAR clsidText[CHARS_IN_GUID];
    StringFromGUID2(clsid, clsidText, CHARS_IN_GUID);
    std::u16string keyPath = u"CLSID\\" + std::u16string(clsidText) + u"\\InprocServer32";
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return REGDB_E_CLASSNOTREG;
    DWORD type = REG_NONE;
    DWORD size = 0;
    LSTATUS error = RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size);
    std::vector<WCHAR> text;
    if (error == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && size <= MaxServerPathBytes) {
        // Zeroed past the value, so an odd size or a missing terminator still ends the text.
        text.assign(size / sizeof(WCHAR) + 2, 0);
        error = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
    }
    RegCloseKey(key);
    if (error != ERROR_SUCCESS || text.empty())
        return REGDB_E_CLASSNOTREG;
    *path = std::u16string(text.data());    // up to the first NUL
    return path->empty() ? REGDB_E_CLASSNOTREG : S_OK;
}

// An export as the routine type it has; FARPROC only carries it.
template <typename Routine>
Routine ExportOf(HMODULE module, const char* name)
{
    return reinterpret_cast<Routine>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Under com.Lock: the server module for path, loaded on first use.
HRESULT ServerModule(ProcessCom& com, const std::u16string& path, HMODULE* module)
{
    for (const Server& s : com.Servers) {
        if (rtl::EqualNoCase(s.Path, path)) {
            *module = s.Module;
            return S_OK;
        }
    }
    HMODULE loaded = LoadLibraryW(path.c_str());
    if (loaded == nullptr)
        return HRESULT_FROM_WIN32(GetLastError());
    if (GetProcAddress(loaded, "DllGetClassObject") == nullptr) {
        FreeLibrary(loaded);
        return CO_E_ERRORINDLL;
    }
    com.Servers.push_back(Server{path, loaded});
    Count([](ComCounters& c) { ++c.ServersLoaded; });
    *module = loaded;
    return S_OK;
}

// Under com.Lock.
void FreeServer(ProcessCom& com, size_t index)
{
    FreeLibrary(com.Servers[index].Module);
    com.Servers.erase(com.Servers.begin() + ptrdiff_t(index));
    Count([](ComCounters& c) { ++c.ServersFreed; });
}

// Each machine starts without faults and with zero counters.
constexpr int ComOrder = machine::ServicesOrder + 52;

void StartCom(machine::Machine&)
{
    Runtime& r = R();
    std::lock_guard<std::mutex> hold(r.Lock);
    r.FailTaskAllocs = 0;
    r.Count = {};
}

const bool Registered = (machine::RegisterSubsystem(ComOrder, StartCom, nullptr), true);

}  // namespace

void FailNextTaskMemAlloc(int count)
{
    Runtime& r = R();
    std::lock_guard<std::mutex> hold(r.Lock);
    r.FailTaskAllocs = std::max(count, 0);
}

ComCounters GetComCounters()
{
    Runtime& r = R();
    std::lock_guard<std::mutex> hold(r.Lock);
    return r.Count;
}

}  // namespace win32

extern "C" {

HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit)
{
    using namespace win32;
    if (pvReserved != nullptr || (dwCoInit & ~KnownCoInitFlags) != 0)
        return E_INVALIDARG;
    bool multithreaded = (dwCoInit & COINIT_APARTMENTTHREADED) == 0;
    ProcessCom* com = ComOf(ob::CurrentProcess());
    std::lock_guard<std::recursive_mutex> hold(com->Lock);
    auto [it, added] = com->Threads.try_emplace(ThreadKey());
    if (added) {
        it->second = Apartment{1, multithreaded};
        return S_OK;
    }
    if (it->second.Multithreaded != multithreaded)
        return RPC_E_CHANGED_MODE;
    ++it->second.Count;
    return S_FALSE;
}

HRESULT WINAPI CoInitialize(LPVOID pvReserved)
{
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

void WINAPI CoUninitialize(void)
{
    using namespace win32;
    ProcessCom* com = ComOf(ob::CurrentProcess());
    std::lock_guard<std::recursive_mutex> hold(com->Lock);
    auto it = com->Threads.find(ThreadKey());
    if (it == com->Threads.end())
        return;
    if (--it->second.Count > 0)
        return;
    com->Threads.erase(it);
    // The process's last apartment ends: the runtime lets go of every server it loaded.
    if (com->Threads.empty())
        while (!com->Servers.empty())
            FreeServer(*com, com->Servers.size() - 1);
}

HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv)
{
    using namespace win32;
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    ProcessCom* com = ComOf(ob::CurrentProcess());
    std::lock_guard<std::recursive_mutex> hold(com->Lock);
    if (com->Threads.find(ThreadKey()) == com->Threads.end())
        return CO_E_NOTINITIALIZED;
    // No local or remote servers exist on this machine.
    if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0)
        return REGDB_E_CLASSNOTREG;
    std::u16string path;
    if (HRESULT hr = ServerPath(rclsid, &path); FAILED(hr))
        return hr;
    HMODULE module = nullptr;
    if (HRESULT hr = ServerModule(*com, path, &module); FAILED(hr))
        return hr;
    auto getClassObject = ExportOf<LPFNGETCLASSOBJECT>(module, "DllGetClassObject");
    if (getClassObject == nullptr)
        return CO_E_ERRORINDLL;
    Count([](ComCounters& c) { ++c.ClassObjectRequests; });
    return getClassObject(rclsid, riid, ppv);
}

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory,
                                  reinterpret_cast<LPVOID*>(&factory));
    if (FAILED(hr))
        return hr;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    return hr;
}

void WINAPI CoFreeUnusedLibraries(void)
{
    using namespace win32;
    ProcessCom* com = ComOf(ob::CurrentProcess());
    std::lock_guard<std::recursive_mutex> hold(com->Lock);
    for (size_t i = com->Servers.size(); i-- > 0;) {
        // A server without DllCanUnloadNow stays as long as the process.
        auto canUnloadNow = ExportOf<LPFNCANUNLOADNOW>(com->Servers[i].Module, "DllCanUnloadNow");
        if (canUnloadNow != nullptr && canUnloadNow() == S_OK)
            FreeServer(*com, i);
    }
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb)
{
    using namespace win32;
    {
        Runtime& r = R();
        std::lock_guard<std::mutex> hold(r.Lock);
        if (r.FailTaskAllocs > 0) {
            --r.FailTaskAllocs;
            return nullptr;
        }
    }
    void* block = std::malloc(cb != 0 ? cb : 1);
    if (block != nullptr)
        Count([](ComCounters& c) { ++c.TaskMemBlocks; });
    return block;
}

LPVOID WINAPI CoTaskMemRealloc(LPVOID pv, SIZE_T cb)
{
    if (pv == nullptr)
        return CoTaskMemAlloc(cb);
    return std::realloc(pv, cb != 0 ? cb : 1);
}

void WINAPI CoTaskMemFree(LPVOID pv)
{
    if (pv == nullptr)
        return;
    std::free(pv);
    win32::Count([](win32::ComCounters& c) { --c.TaskMemBlocks; });
}

}  // extern "C"
