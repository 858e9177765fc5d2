// Object counting, the non-delegating IUnknown and the class factory of an
// in-process server.
#include <combase.h>

// Keeps the counts of live objects and server locks that decide whether the module may unload, and
// supplies the object side of aggregation. CClassFactory::CreateInstance builds an object from its
// template, while CUnknown routes its inner IUnknown to the NonDelegating methods that own the
// reference count. Both kinds of object start with a count of zero, so the creator must add the
// first reference. Decrements release and readers acquire, so an unload test that sees zero also
// sees the work done before it.
inline namespace inproc_server {

std::atomic<LONG> CBaseObject::m_cObjects{0};
std::atomic<LONG> CClassFactory::m_cLocked{0};

CBaseObject::CBaseObject(LPCSTR name) : m_pName(name)
{
    m_cObjects.fetch_add(1, std::memory_order_relaxed);
}

CBaseObject::~CBaseObject()
{
    // The base destructor runs after those of derived classes, so the object stays counted until
    // their teardown is done.
    m_cObjects.fetch_sub(1, std::memory_order_release);
}

LONG CBaseObject::ObjectsActive()
{
    return m_cObjects.load(std::memory_order_acquire);
}

// Without an outer object, m_pUnknown points at this object's own m_Inner. With one it points at
// the outer, on which no reference is taken here.
CUnknown::CUnknown(LPCSTR name, LPUNKNOWN outer)
    : CBaseObject(name), m_cRef(0), m_Inner(this), m_pUnknown(outer != nullptr ? outer : &m_Inner)
{
}

CUnknown::CUnknown(LPCSTR name, LPUNKNOWN outer, HRESULT*) : CUnknown(name, outer)
{
}

CUnknown::~CUnknown() = default;

STDMETHODIMP CUnknown::NonDelegatingQueryInterface(REFIID riid, LPVOID* ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown))
        return GetInterface(&m_Inner, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef()
{
    return ULONG(m_cRef.fetch_add(1, std::memory_order_relaxed) + 1);
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease()
{
    LONG count = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) {
        // Parking the count at one lets code run by the destructor pair AddRef with Release (1, 2,
        // 1) without reaching zero and deleting twice.
        m_cRef.store(1, std::memory_order_relaxed);
        delete this;
    }
    return ULONG(count);
}

STDMETHODIMP CUnknown::CInnerUnknown::QueryInterface(REFIID riid, LPVOID* ppv)
{
    return m_pOwner->NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP_(ULONG) CUnknown::CInnerUnknown::AddRef()
{
    return m_pOwner->NonDelegatingAddRef();
}

STDMETHODIMP_(ULONG) CUnknown::CInnerUnknown::Release()
{
    return m_pOwner->NonDelegatingRelease();
}

HRESULT GetInterface(LPUNKNOWN unknown, LPVOID* ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = unknown;
    unknown->AddRef();
    return S_OK;
}

CClassFactory::CClassFactory(const CFactoryTemplate* templ)
    : CBaseObject("Class Factory"), m_cRef(0), m_pTemplate(templ)
{
}

STDMETHODIMP CClassFactory::QueryInterface(REFIID riid, LPVOID* ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory))
        return GetInterface(static_cast<IClassFactory*>(this), ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CClassFactory::AddRef()
{
    return ULONG(m_cRef.fetch_add(1, std::memory_order_relaxed) + 1);
}

STDMETHODIMP_(ULONG) CClassFactory::Release()
{
    LONG count = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0)
        delete this;
    return ULONG(count);
}

STDMETHODIMP CClassFactory::CreateInstance(LPUNKNOWN outer, REFIID riid, LPVOID* ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    // An aggregated object hands the outer object its non-delegating IUnknown only.
    if (outer != nullptr && !IsEqualIID(riid, IID_IUnknown))
        return CLASS_E_NOAGGREGATION;

    HRESULT hr = S_OK;
    CUnknown* object = m_pTemplate->CreateInstance(outer, &hr);
    if (object == nullptr)
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
    if (FAILED(hr)) {
        // The count is still zero here, so the object is deleted directly and not released.
        delete object;
        return hr;
    }
    // The reference held across the query deletes an object that refuses riid.
    object->NonDelegatingAddRef();
    hr = object->NonDelegatingQueryInterface(riid, ppv);
    // On success the count goes 1, 2, 1 and the caller keeps the last reference. On refusal it
    // goes 1, 0 and the object is gone.
    object->NonDelegatingRelease();
    return hr;
}

STDMETHODIMP CClassFactory::LockServer(BOOL lock)
{
    if (lock)
        m_cLocked.fetch_add(1, std::memory_order_relaxed);
    else
        m_cLocked.fetch_sub(1, std::memory_order_release);
    return S_OK;
}

BOOL CClassFactory::IsLocked()
{
    return m_cLocked.load(std::memory_order_acquire) > 0;
}

}  // inline namespace inproc_server
