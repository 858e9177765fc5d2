// The COM runtime of the simulated platform for user mode: apartments,
// in-process servers found through the registry, task memory and the text
// form of GUIDs.
//
// CoCreateInstance reads HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32,
// loads that module into the calling process (one copy per process, globals
// included) and asks its DllGetClassObject for the class factory. The
// runtime keeps each server it loaded until CoFreeUnusedLibraries finds that
// its DllCanUnloadNow agrees, or until the process's last CoUninitialize.
// Apartments are counted per thread but not modelled otherwise: every object
// is called directly, whatever its threading model.
#pragma once

#include <ntdef.h>
#include <unknwn.h>
#include <winerror.h>

typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef CLSID* LPCLSID;
typedef IID* LPIID;

typedef enum tagCOINIT {
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
} COINIT;

typedef enum tagCLSCTX {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
} CLSCTX;
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

// A GUID's text: braces, 36 characters, upper-case hex.
#define CHARS_IN_GUID 39

// The entry points an in-process server exports.
typedef HRESULT(STDMETHODCALLTYPE* LPFNGETCLASSOBJECT)(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
typedef HRESULT(STDMETHODCALLTYPE* LPFNCANUNLOADNOW)();

#define COM_SERVER_EXPORT extern "C" __attribute__((visibility("default")))
COM_SERVER_EXPORT HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
COM_SERVER_EXPORT HRESULT STDMETHODCALLTYPE DllCanUnloadNow();
COM_SERVER_EXPORT HRESULT STDMETHODCALLTYPE DllRegisterServer();
COM_SERVER_EXPORT HRESULT STDMETHODCALLTYPE DllUnregisterServer();

extern "C" {

// S_OK for the thread's first call in its process, S_FALSE for each further
// one (each needs its CoUninitialize), RPC_E_CHANGED_MODE (not counted) for
// a call that asks for the other concurrency model. pvReserved must be NULL.
HRESULT WINAPI CoInitialize(LPVOID pvReserved);
HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
// Without a matching initialisation it does nothing.
void WINAPI CoUninitialize(void);

// REGDB_E_CLASSNOTREG when no in-process server is registered for the class
// (or dwClsContext does not allow one), HRESULT_FROM_WIN32 of the loader's
// error when its module cannot be loaded, CO_E_ERRORINDLL when the module
// exports no DllGetClassObject, CO_E_NOTINITIALIZED on a thread without
// CoInitialize(Ex); else the server's own answer.
HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv);
HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                                LPVOID* ppv);
// Unloads each server of the calling process whose DllCanUnloadNow answers S_OK.
void WINAPI CoFreeUnusedLibraries(void);

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb);
LPVOID WINAPI CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
void WINAPI CoTaskMemFree(LPVOID pv);

// Characters written including the terminator; 0 when cchMax is too small.
int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// The text in task memory, freed with CoTaskMemFree; E_OUTOFMEMORY.
HRESULT WINAPI StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
HRESULT WINAPI StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", hex in either case: S_OK;
// anything else CO_E_CLASSSTRING (CLSIDFromString; program identifiers are
// not looked up) or E_INVALIDARG (IIDFromString). NULL gives GUID_NULL.
HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
HRESULT WINAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid);

}  // extern "C"
