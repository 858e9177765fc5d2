// An in-process COM server for the loader and COM runtime tests. Each object
// counts the creations of its copy of the module, so a test sees whether two
// processes share the module's globals. A copy installed under a file name
// containing "failattach" refuses to attach in DllMain.
#include <windows.h>

#include <combase.h>

#include "com_test_server.h"

namespace {

LONG CreatedCount = 0;

class CTestCounter : public ITestCounter, public CUnknown {
public:
    explicit CTestCounter(LPUNKNOWN outer) : CUnknown("CTestCounter", outer) { ++CreatedCount; }

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, LPVOID* ppv) override
    {
        if (ppv != nullptr && IsEqualIID(riid, IID_ITestCounter))
            return GetInterface(static_cast<ITestCounter*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    STDMETHODIMP_(LONG) Created() override { return CreatedCount; }

    STDMETHODIMP_(DWORD) ModuleFileName(LPWSTR buffer, DWORD chars) override
    {
        return GetModuleFileNameW(GetModuleHandleW(u"com_test_server.dll"), buffer, chars);
    }

    static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr) { return new CTestCounter(outer); }
};

bool NameContains(const WCHAR* text, const WCHAR* part)
{
    for (; *text != 0; ++text) {
        const WCHAR* a = text;
        const WCHAR* b = part;
        while (*b != 0 && *a == *b) {
            ++a;
            ++b;
        }
        if (*b == 0)
            return true;
    }
    return false;
}

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"Test Counter", &CLSID_TestCounter, CTestCounter::CreateInstance},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved)
{
    if (fdwReason != DLL_PROCESS_ATTACH)
        return TRUE;
    constexpr DWORD PathChars = 1024;
    WCHAR path[PathChars] = {};
    GetModuleFileNameW(hinstDLL, path, PathChars);
    CharLowerW(path);
    return NameContains(path, u"failattach") ? FALSE : TRUE;
}
