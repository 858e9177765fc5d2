// The in-process server classes that a user-mode COM server is built on:
// live-object counting for DllCanUnloadNow (CBaseObject), the aggregation-
// aware non-delegating IUnknown (INonDelegatingUnknown, CUnknown), the class
// factory (CClassFactory) and the server's class table (CFactoryTemplate).
//
// The library is linked into each server module, so every loaded copy of a
// module counts its own objects. The module defines the class table:
//
//   CFactoryTemplate g_Templates[] = {
//       {WTEXT("My Object"), &CLSID_MyObject, CMyObject::CreateInstance},
//   };
//   int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
//
// and the library supplies DllGetClassObject and DllCanUnloadNow over it.
//
// An object derives from its interfaces and from CUnknown; its interfaces'
// QueryInterface/AddRef/Release go to GetOwner() (DECLARE_IUNKNOWN). Without
// an aggregating outer object the owner is the object's own non-delegating
// IUnknown, a small real IUnknown forwarding to the INonDelegatingUnknown
// methods (a cast of the INonDelegatingUnknown pointer would work by slot
// layout only).
#pragma once

#include <atomic>

#include <ntdef.h>
#include <objbase.h>
#include <unknwn.h>

// The kernel's <stdunk.h> has classes of the same names for kernel objects;
// the inline namespace keeps the two families apart at link time in a binary
// that holds both. Code names them as usual: CUnknown, CClassFactory, ...
inline namespace inproc_server {

// Counts the module's live objects (class factories included).
class CBaseObject {
public:
    explicit CBaseObject(LPCSTR name);
    ~CBaseObject();
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;

    static LONG ObjectsActive();

protected:
    LPCSTR m_pName;     // for debugging only

private:
    static std::atomic<LONG> m_cObjects;
};

struct INonDelegatingUnknown {
    STDMETHOD(NonDelegatingQueryInterface)(REFIID riid, LPVOID* ppv) PURE;
    STDMETHOD_(ULONG, NonDelegatingAddRef)() PURE;
    STDMETHOD_(ULONG, NonDelegatingRelease)() PURE;
};
typedef INonDelegatingUnknown* PNDUNKNOWN;

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    CUnknown(LPCSTR name, LPUNKNOWN outer);
    // phr is left alone: construction cannot fail.
    CUnknown(LPCSTR name, LPUNKNOWN outer, HRESULT* phr);
    virtual ~CUnknown();

    // Answers IUnknown with the object's own identity; E_NOINTERFACE otherwise.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, LPVOID* ppv) override;
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
    // The last release deletes the object; the count is parked at 1 while the
    // destructor runs, so an AddRef/Release pair inside it cannot delete again.
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

    // The IUnknown that interfaces delegate to: the outer object's, or ours.
    LPUNKNOWN GetOwner() const { return m_pUnknown; }
    LPUNKNOWN NonDelegatingUnknown() { return &m_Inner; }

protected:
    std::atomic<LONG> m_cRef;

private:
    class CInnerUnknown final : public IUnknown {
    public:
        explicit CInnerUnknown(CUnknown* owner) : m_pOwner(owner) {}
        STDMETHODIMP QueryInterface(REFIID riid, LPVOID* ppv) override;
        STDMETHODIMP_(ULONG) AddRef() override;
        STDMETHODIMP_(ULONG) Release() override;

    private:
        CUnknown* m_pOwner;
    };

    CInnerUnknown m_Inner;
    LPUNKNOWN m_pUnknown;
};

// Hands out an interface pointer with one reference added through it.
HRESULT GetInterface(LPUNKNOWN unknown, LPVOID* ppv);

typedef CUnknown* (*LPFNNewCOMObject)(LPUNKNOWN outer, HRESULT* phr);

// One class the module serves, and the function that creates its objects.
struct CFactoryTemplate {
    const WCHAR* m_Name;
    const CLSID* m_ClsID;
    LPFNNewCOMObject m_lpfnNew;

    bool IsClassID(REFCLSID clsid) const { return IsEqualCLSID(*m_ClsID, clsid); }
    CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr) const { return m_lpfnNew(outer, phr); }
};

class CClassFactory final : public IClassFactory, public CBaseObject {
public:
    explicit CClassFactory(const CFactoryTemplate* templ);

    STDMETHODIMP QueryInterface(REFIID riid, LPVOID* ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // CLASS_E_NOAGGREGATION for an outer object with riid other than
    // IUnknown; the creation function's failure (E_OUTOFMEMORY when it gave
    // no object and no failure); else the object's answer to riid, and an
    // object that does not offer riid is deleted again.
    STDMETHODIMP CreateInstance(LPUNKNOWN outer, REFIID riid, LPVOID* ppv) override;
    STDMETHODIMP LockServer(BOOL lock) override;

    static BOOL IsLocked();

private:
    std::atomic<LONG> m_cRef;
    const CFactoryTemplate* m_pTemplate;
    static std::atomic<LONG> m_cLocked;
};

}  // inline namespace inproc_server

// Defined by the server module.
extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;

// In a class deriving from its interfaces and CUnknown.
#define DECLARE_IUNKNOWN                                                                        \
    STDMETHODIMP QueryInterface(REFIID riid, LPVOID* ppv) override                              \
    {                                                                                           \
        return GetOwner()->QueryInterface(riid, ppv);                                           \
    }                                                                                           \
    STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); }                     \
    STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }
