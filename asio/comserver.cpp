// The exports of qvfl7asio: registration, the class table behind
// DllGetClassObject and DllCanUnloadNow, and DllMain.
#include "comserver.h"

#include <combase.h>
#include <objbase.h>

#include "itfasiodriver.h"
#include "register.h"
#include "trace.h"

CFactoryTemplate g_Templates[] = {
    {AsioDescription, &CLSID_AsioDriver, CreateAsioDriverInstance},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

STDAPI DllRegisterServer()
{
    AsioTraceStart();
    LONG result =
        RegisterDriverKeys(CLSID_AsioDriver, AsioModuleFileName, AsioRegistryName, AsioDescription, AsioThreadingModel);
    AsioTraceStop();
    return result == 0 ? S_OK : E_FAIL;
}

STDAPI DllUnregisterServer()
{
    AsioTraceStart();
    LONG result = UnregisterDriverKeys(CLSID_AsioDriver, AsioModuleFileName, AsioRegistryName);
    AsioTraceStop();
    return result == 0 ? S_OK : E_FAIL;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved)
{
    return TRUE;
}
