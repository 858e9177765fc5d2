// User-mode modules: LoadLibraryW, FreeLibrary, GetProcAddress,
// GetModuleHandleW and GetModuleFileNameW over a private copy of the module's
// file per process.
//
// A second dlopen of one file returns the object already loaded, so a process
// that loads a module gets a copy of the file of its own and opens that: the
// dynamic loader then maps a new object with new globals. The copy is
// removed when the module is unloaded.
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "ex/exutil.h"
#include "machine/machine.h"
#include "ob/process.h"
#include "rtl/unicode.h"
#include "trace/tracelog.h"
#include "win32/modules.h"
#include "win32/sysmodules.h"
#include "win32/win32.h"

namespace win32 {
namespace {

constexpr std::u16string_view SystemDirectory = u"C:\\Windows\\System32";
// What GetModuleHandleW(NULL) answers: the program's image base. Nothing reads
// memory there; it only names the program.
constexpr ULONG_PTR ProgramImageBase = 0x140000000;
// Pointers below this are ordinals, which no module here exports.
constexpr ULONG_PTR OrdinalLimit = 0x10000;

typedef BOOL(WINAPI* DllMainRoutine)(HINSTANCE, DWORD, LPVOID);

struct Module {
    std::u16string Path;                // canonical Windows path
    std::u16string FileName;            // the last component of Path
    std::filesystem::path Copy;         // the private file that was opened
    void* Image = nullptr;              // dlopen handle
    link_map* Map = nullptr;
    ULONG_PTR Base = 0;                 // the HMODULE: where the image is mapped
    ULONG_PTR End = 0;                  // past its last mapped byte
    ULONG References = 0;
};

// Per process. LoaderLock is the platform's loader lock: held while modules
// are loaded, attached, detached and unloaded and while the list is read.
struct ProcessModules {
    std::recursive_mutex LoaderLock;
    std::vector<std::unique_ptr<Module>> Modules;     // in load order
    ULONG_PTR ProgramBase = 0;                        // a program module started by CreateProcessW
};

struct Loader {
    std::mutex Lock;                    // everything below
    bool SlotRegistered = false;
    size_t Slot = 0;
    int FailCount = 0;
    DWORD FailError = ERROR_SUCCESS;
    std::vector<std::pair<std::u16string, std::string>> Hidden;    // (file name, export)
    ModuleCounters Count{};
    uint64_t NextCopy = 0;
};

Loader& L()
{
    static Loader* loader = new Loader;     // outlives every static destructor
    return *loader;
}

HMODULE HandleOf(const Module& module)
{
    return reinterpret_cast<HMODULE>(module.Base);
}

void ProcessEnded(PEPROCESS process, void* value);

ProcessModules* ModulesOf(PEPROCESS process)
{
    Loader& l = L();
    std::lock_guard<std::mutex> hold(l.Lock);
    if (!l.SlotRegistered) {
        l.Slot = ob::RegisterProcessSlot(ProcessEnded);
        l.SlotRegistered = true;
    }
    void*& slot = process->Slots[l.Slot];
    if (slot == nullptr)
        slot = new ProcessModules;
    return static_cast<ProcessModules*>(slot);
}

void CountFailure()
{
    Loader& l = L();
    std::lock_guard<std::mutex> hold(l.Lock);
    ++l.Count.LoadFailures;
}

template <typename T>
T Fail(DWORD error, T result)
{
    SetLastError(error);
    return result;
}

bool HasSeparator(std::u16string_view name)
{
    return name.find_first_of(u"\\/") != std::u16string_view::npos;
}

std::u16string_view FileNameOf(std::u16string_view path)
{
    size_t slash = path.find_last_of(u"\\/");
    return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

// A name without an extension gets ".dll"; a trailing dot means "no extension".
std::u16string WithExtension(std::u16string_view name)
{
    std::u16string out(name);
    std::u16string_view file = FileNameOf(out);
    if (!file.empty() && file.back() == u'.')
        out.pop_back();
    else if (file.find(u'.') == std::u16string_view::npos)
        out += u".dll";
    return out;
}

Module* FindByBase(ProcessModules& pm, ULONG_PTR base)
{
    for (auto& m : pm.Modules)
        if (m->Base == base)
            return m.get();
    return nullptr;
}

// A full path is compared whole, a bare name with the modules' file names.
Module* FindByName(ProcessModules& pm, std::u16string_view request)
{
    bool fullPath = HasSeparator(request);
    std::u16string path = fullPath ? CanonicalPath(request) : std::u16string(request);
    if (path.empty())
        return nullptr;
    for (auto& m : pm.Modules)
        if (rtl::EqualNoCase(fullPath ? std::u16string_view(m->Path) : std::u16string_view(m->FileName), path))
            return m.get();
    return nullptr;
}

// The module's own export: dlsym also finds what the module's dependencies
// export, which GetProcAddress must not.
void* OwnExport(const Module& module, const char* name)
{
    void* symbol = dlsym(module.Image, name);
    if (symbol == nullptr)
        return nullptr;
    Dl_info info{};
    link_map* owner = nullptr;
    if (dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0 || owner != module.Map)
        return nullptr;
    return symbol;
}

bool IsHidden(const Module& module, const char* name)
{
    Loader& l = L();
    std::lock_guard<std::mutex> hold(l.Lock);
    for (const auto& [file, exportName] : l.Hidden)
        if (exportName == name && rtl::EqualNoCase(file, module.FileName))
            return true;
    return false;
}

BOOL CallDllMain(const Module& module, DWORD reason, LPVOID reserved)
{
    auto entry = reinterpret_cast<DllMainRoutine>(OwnExport(module, "DllMain"));
    return entry != nullptr ? entry(reinterpret_cast<HINSTANCE>(module.Base), reason, reserved) : TRUE;
}

// The end of the image's last loaded segment.
ULONG_PTR ImageEnd(const link_map* map)
{
    struct Search {
        const link_map* Map;
        ULONG_PTR End;
    } search{map, 0};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* context) {
            auto* s = static_cast<Search*>(context);
            if (info->dlpi_addr != s->Map->l_addr || std::strcmp(info->dlpi_name, s->Map->l_name) != 0)
                return 0;
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type == PT_LOAD)
                    s->End = std::max<ULONG_PTR>(s->End, info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
            }
            return 1;
        },
        &search);
    return search.End;
}

void CloseImage(Module& module)
{
    // Trace providers the module left registered end with it, as they would with its process.
    trace::UnregisterProvidersWithin(reinterpret_cast<const void*>(module.Base),
                                     reinterpret_cast<const void*>(module.End));
    dlclose(module.Image);
    std::error_code error;
    std::filesystem::remove(module.Copy, error);
    Loader& l = L();
    std::lock_guard<std::mutex> hold(l.Lock);
    ++l.Count.ImagesUnloaded;
}

// Opens a private copy of file for the process; on failure the error for
// SetLastError.
DWORD OpenImage(PEPROCESS process, const std::filesystem::path& file, Module* module)
{
    machine::Machine* m = machine::Machine::Current();
    if (m == nullptr || m->Folder().empty())
        return ERROR_MOD_NOT_FOUND;
    uint64_t serial;
    {
        Loader& l = L();
        std::lock_guard<std::mutex> hold(l.Lock);
        serial = ++l.NextCopy;
    }
    std::filesystem::path folder = m->Folder() / "images";
    module->Copy = folder / (std::to_string(process->UniqueProcessId) + "-" + std::to_string(serial) + "-" +
                             file.filename().string());
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error || !std::filesystem::copy_file(file, module->Copy, error)) {
        ex::Diagnostic("win32", "cannot copy %s for process %u: %s", file.c_str(), process->UniqueProcessId,
                       error.message().c_str());
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    module->Image = dlopen(module->Copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module->Image == nullptr) {
        const char* why = dlerror();
        ex::Diagnostic("win32", "cannot load %s: %s", file.c_str(), why != nullptr ? why : "?");
        std::filesystem::remove(module->Copy, error);
        return why != nullptr && std::strstr(why, "undefined symbol") != nullptr ? ERROR_PROC_NOT_FOUND
                                                                                 : ERROR_BAD_EXE_FORMAT;
    }
    Dl_info info{};
    if (dlinfo(module->Image, RTLD_DI_LINKMAP, &module->Map) != 0 || module->Map == nullptr ||
        dladdr(module->Map->l_ld, &info) == 0) {
        dlclose(module->Image);
        std::filesystem::remove(module->Copy, error);
        return ERROR_BAD_EXE_FORMAT;
    }
    module->Base = reinterpret_cast<ULONG_PTR>(info.dli_fbase);
    module->End = ImageEnd(module->Map);
    Loader& l = L();
    std::lock_guard<std::mutex> hold(l.Lock);
    ++l.Count.ImagesLoaded;
    return ERROR_SUCCESS;
}

// Under the loader lock: a new module for path, attached; null with the last
// error set on failure.
Module* LoadNew(PEPROCESS process, ProcessModules& pm, const std::u16string& path)
{
    std::filesystem::path file = HostPathOf(path);
    std::error_code error;
    if (file.empty() || !std::filesystem::is_regular_file(file, error))
        return Fail<Module*>(ERROR_MOD_NOT_FOUND, nullptr);
    auto owned = std::make_unique<Module>();
    owned->Path = path;
    owned->FileName = std::u16string(FileNameOf(path));
    if (DWORD failure = OpenImage(process, file, owned.get()))
        return Fail<Module*>(failure, nullptr);
    owned->References = 1;
    Module* module = owned.get();
    // Listed before DllMain runs, so that it can ask for its own name.
    pm.Modules.push_back(std::move(owned));
    if (!CallDllMain(*module, DLL_PROCESS_ATTACH, nullptr)) {
        CallDllMain(*module, DLL_PROCESS_DETACH, nullptr);
        owned = std::move(pm.Modules.back());
        pm.Modules.pop_back();
        CloseImage(*owned);
        return Fail<Module*>(ERROR_DLL_INIT_FAILED, nullptr);
    }
    return module;
}

void ProcessEnded(PEPROCESS process, void* value)
{
    auto* pm = static_cast<ProcessModules*>(value);
    {
        std::lock_guard<std::recursive_mutex> hold(pm->LoaderLock);
        // The module's DllMain runs as the process's own code would.
        std::unique_ptr<ProcessScope> scope;
        if (machine::CurrentThread() != nullptr)
            scope = std::make_unique<ProcessScope>(process);
        // Detached in reverse load order; lpReserved non-null: the process is ending.
        while (!pm->Modules.empty()) {
            std::unique_ptr<Module> module = std::move(pm->Modules.back());
            pm->Modules.pop_back();
            CallDllMain(*module, DLL_PROCESS_DETACH, reinterpret_cast<LPVOID>(1));
            CloseImage(*module);
        }
    }
    delete pm;
}

// Each machine starts without faults and with zero counters.
constexpr int LoaderOrder = machine::ServicesOrder + 51;

void StartLoader(machine::Machine&)
{
    Loader& l = L();
    std::lock_guard<std::mutex> hold(l.Lock);
    l.FailCount = 0;
    l.Hidden.clear();
    l.Count = {};
}

const bool Registered = (machine::RegisterSubsystem(LoaderOrder, StartLoader, nullptr), true);

}  // namespace

void FailNextLoad(DWORD error, int count)
{
    Loader& l = L();
    std::lock_guard<std::mutex> hold(l.Lock);
    l.FailError = error;
    l.FailCount = std::max(count, 0);
}

void HideExport(std::u16string_view moduleFileName, std::string_view exportName)
{
    Loader& l = L();
    std::lock_guard<std::mutex> hold(l.Lock);
    l.Hidden.emplace_back(std::u16string(moduleFileName), std::string(exportName));
}

void ClearModuleFaults()
{
    Loader& l = L();
    std::lock_guard<std::mutex> hold(l.Lock);
    l.FailCount = 0;
    l.Hidden.clear();
}

ModuleCounters GetModuleCounters()
{
    Loader& l = L();
    std::lock_guard<std::mutex> hold(l.Lock);
    return l.Count;
}

std::vector<LoadedModule> LoadedModules(PEPROCESS process)
{
    ProcessModules* pm = ModulesOf(process);
    std::lock_guard<std::recursive_mutex> hold(pm->LoaderLock);
    std::vector<LoadedModule> out;
    for (auto& m : pm->Modules)
        out.push_back(LoadedModule{m->Path, HandleOf(*m), m->References});
    return out;
}

}  // namespace win32

extern "C" {

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName)
{
    using namespace win32;
    if (lpLibFileName == nullptr || *lpLibFileName == 0) {
        CountFailure();
        return Fail<HMODULE>(ERROR_INVALID_PARAMETER, nullptr);
    }
    {
        Loader& l = L();
        std::lock_guard<std::mutex> hold(l.Lock);
        if (l.FailCount > 0) {
            --l.FailCount;
            ++l.Count.LoadFailures;
            SetLastError(l.FailError);
            return nullptr;
        }
    }
    PEPROCESS process = ob::CurrentProcess();
    ProcessModules* pm = ModulesOf(process);
    std::lock_guard<std::recursive_mutex> hold(pm->LoaderLock);
    std::u16string request = WithExtension(lpLibFileName);
    if (Module* loaded = FindByName(*pm, request)) {
        ++loaded->References;
        return HandleOf(*loaded);
    }
    std::u16string path =
        CanonicalPath(HasSeparator(request) ? request : std::u16string(SystemDirectory) + u"\\" + request);
    Module* module = path.empty() ? Fail<Module*>(ERROR_MOD_NOT_FOUND, nullptr) : LoadNew(process, *pm, path);
    if (module == nullptr) {
        CountFailure();
        return nullptr;
    }
    return HandleOf(*module);
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule)
{
    using namespace win32;
    auto base = reinterpret_cast<ULONG_PTR>(hLibModule);
    if (base == ProgramImageBase)
        return TRUE;
    ProcessModules* pm = ModulesOf(ob::CurrentProcess());
    std::lock_guard<std::recursive_mutex> hold(pm->LoaderLock);
    Module* module = FindByBase(*pm, base);
    if (module == nullptr)
        return Fail<BOOL>(ERROR_MOD_NOT_FOUND, FALSE);
    if (--module->References > 0)
        return TRUE;
    auto it = std::find_if(pm->Modules.begin(), pm->Modules.end(), [&](auto& m) { return m.get() == module; });
    std::unique_ptr<Module> owned = std::move(*it);
    pm->Modules.erase(it);
    CallDllMain(*owned, DLL_PROCESS_DETACH, nullptr);
    CloseImage(*owned);
    return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    using namespace win32;
    auto base = reinterpret_cast<ULONG_PTR>(hModule);
    if (reinterpret_cast<ULONG_PTR>(lpProcName) < OrdinalLimit)
        return Fail<FARPROC>(ERROR_PROC_NOT_FOUND, nullptr);
    // The program exports nothing.
    if (base == 0 || base == ProgramImageBase)
        return Fail<FARPROC>(ERROR_PROC_NOT_FOUND, nullptr);
    if (IsSystemModule(hModule)) {
        FARPROC system = SystemModuleExport(hModule, lpProcName);
        return system != nullptr ? system : Fail<FARPROC>(ERROR_PROC_NOT_FOUND, nullptr);
    }
    ProcessModules* pm = ModulesOf(ob::CurrentProcess());
    std::lock_guard<std::recursive_mutex> hold(pm->LoaderLock);
    Module* module = FindByBase(*pm, base);
    if (module == nullptr)
        return Fail<FARPROC>(ERROR_MOD_NOT_FOUND, nullptr);
    void* symbol = IsHidden(*module, lpProcName) ? nullptr : OwnExport(*module, lpProcName);
    if (symbol == nullptr)
        return Fail<FARPROC>(ERROR_PROC_NOT_FOUND, nullptr);
    return reinterpret_cast<FARPROC>(symbol);
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName)
{
    using namespace win32;
    if (lpModuleName == nullptr) {
        ProcessModules* pm = ModulesOf(ob::CurrentProcess());
        std::lock_guard<std::recursive_mutex> hold(pm->LoaderLock);
        return reinterpret_cast<HMODULE>(pm->ProgramBase != 0 ? pm->ProgramBase : ProgramImageBase);
    }
    ProcessModules* pm = ModulesOf(ob::CurrentProcess());
    std::lock_guard<std::recursive_mutex> hold(pm->LoaderLock);
    Module* module = FindByName(*pm, WithExtension(lpModuleName));
    if (module == nullptr) {
        if (HMODULE system = SystemModuleHandle(lpModuleName))
            return system;
        return Fail<HMODULE>(ERROR_MOD_NOT_FOUND, nullptr);
    }
    return HandleOf(*module);
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize)
{
    using namespace win32;
    if (lpFilename == nullptr && nSize != 0)
        return Fail<DWORD>(ERROR_INVALID_PARAMETER, 0);
    auto base = reinterpret_cast<ULONG_PTR>(hModule);
    PEPROCESS process = ob::CurrentProcess();
    std::u16string path;
    if (base == 0 || base == ProgramImageBase) {
        ProcessModules* pm = ModulesOf(process);
        std::lock_guard<std::recursive_mutex> hold(pm->LoaderLock);
        Module* program = pm->ProgramBase != 0 ? FindByBase(*pm, pm->ProgramBase) : nullptr;
        path = program != nullptr ? program->Path : ex::Widen(process->ImageName);
    } else {
        ProcessModules* pm = ModulesOf(process);
        std::lock_guard<std::recursive_mutex> hold(pm->LoaderLock);
        Module* module = FindByBase(*pm, base);
        if (module == nullptr)
            return Fail<DWORD>(ERROR_MOD_NOT_FOUND, 0);
        path = module->Path;
    }
    if (nSize == 0)
        return Fail<DWORD>(ERROR_INSUFFICIENT_BUFFER, 0);
    if (path.size() < nSize) {
        std::memcpy(lpFilename, path.data(), path.size() * sizeof(WCHAR));
        lpFilename[path.size()] = 0;
        return DWORD(path.size());
    }
    std::memcpy(lpFilename, path.data(), (nSize - 1) * sizeof(WCHAR));
    lpFilename[nSize - 1] = 0;
    return Fail<DWORD>(ERROR_INSUFFICIENT_BUFFER, nSize);
}

}  // extern "C"

namespace win32 {

bool SetProgramModule(PEPROCESS process, HMODULE module)
{
    ProcessModules* pm = ModulesOf(process);
    std::lock_guard<std::recursive_mutex> hold(pm->LoaderLock);
    auto base = reinterpret_cast<ULONG_PTR>(module);
    if (FindByBase(*pm, base) == nullptr)
        return false;
    pm->ProgramBase = base;
    return true;
}

}  // namespace win32
