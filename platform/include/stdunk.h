// The driver kit's non-delegating IUnknown base for kernel COM-style objects.
//
// An object derives from its interfaces and from CUnknown. Its interfaces'
// QueryInterface/AddRef/Release go to the outer IUnknown (DECLARE_STD_UNKNOWN);
// without an aggregating outer object the outer IUnknown is the object's own
// non-delegating IUnknown (NonDelegatingUnknown()), a small real IUnknown
// that forwards to the INonDelegatingUnknown methods. Casting an
// INonDelegatingUnknown pointer to IUnknown works by slot layout only and is
// undefined behaviour the sanitizers report; use NonDelegatingUnknown().
//
// Everything here is inline: it compiles into the module that defines the
// object, so `delete this` reaches that module's operator delete (the pool).
// Works without exceptions and RTTI.
#pragma once

#include <atomic>

#include <ntdef.h>
#include <ntstatus.h>
#include <unknwn.h>

DECLARE_INTERFACE(INonDelegatingUnknown)
{
    STDMETHOD_(NTSTATUS, NonDelegatingQueryInterface)(REFIID iid, PVOID* object) PURE;
    STDMETHOD_(ULONG, NonDelegatingAddRef)() PURE;
    STDMETHOD_(ULONG, NonDelegatingRelease)() PURE;
};
typedef INonDelegatingUnknown* PNONDELEGATINGUNKNOWN;

static_assert(sizeof(NTSTATUS) == sizeof(HRESULT), "INonDelegatingUnknown must line up with IUnknown");

class CUnknown : public INonDelegatingUnknown {
public:
    explicit CUnknown(PUNKNOWN outer) : RefCount(0), Inner(this), OuterUnknown(outer ? outer : &Inner) {}
    virtual ~CUnknown() {}

    PUNKNOWN GetOuterUnknown() { return OuterUnknown; }
    PUNKNOWN NonDelegatingUnknown() { return &Inner; }

    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID iid, PVOID* object) override
    {
        if (!object)
            return STATUS_INVALID_PARAMETER;
        if (IsEqualGUID(iid, IID_IUnknown)) {
            *object = static_cast<PVOID>(&Inner);
            NonDelegatingAddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }

    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override
    {
        return static_cast<ULONG>(RefCount.fetch_add(1, std::memory_order_relaxed) + 1);
    }

    // The last release destroys the object. The count is parked at 1 during
    // destruction so that a destructor's own AddRef/Release pair cannot
    // destroy the object a second time.
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override
    {
        LONG count = RefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (count == 0) {
            RefCount.store(1, std::memory_order_relaxed);
            delete this;
        }
        return static_cast<ULONG>(count);
    }

private:
    class InnerUnknown final : public IUnknown {
    public:
        explicit InnerUnknown(CUnknown* owner) : Owner(owner) {}
        STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* object) override
        {
            return Owner->NonDelegatingQueryInterface(iid, object);
        }
        STDMETHODIMP_(ULONG) AddRef() override { return Owner->NonDelegatingAddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return Owner->NonDelegatingRelease(); }

    private:
        CUnknown* Owner;
    };

    std::atomic<LONG> RefCount;
    InnerUnknown Inner;
    PUNKNOWN OuterUnknown;
};
typedef CUnknown* PCUNKNOWN;

// In a class deriving from CUnknown: declares NonDelegatingQueryInterface
// (defined by the class) and the delegating IUnknown methods.
#define DECLARE_STD_UNKNOWN()                                                                  \
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;   \
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* object) override                 \
    {                                                                                          \
        return GetOuterUnknown()->QueryInterface(iid, object);                                 \
    }                                                                                          \
    STDMETHODIMP_(ULONG) AddRef() override { return GetOuterUnknown()->AddRef(); }             \
    STDMETHODIMP_(ULONG) Release() override { return GetOuterUnknown()->Release(); }

// The same without a class-specific NonDelegatingQueryInterface.
#define IMP_DECLARE_STD_UNKNOWN()                                                              \
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* object) override                 \
    {                                                                                          \
        return GetOuterUnknown()->QueryInterface(iid, object);                                 \
    }                                                                                          \
    STDMETHODIMP_(ULONG) AddRef() override { return GetOuterUnknown()->AddRef(); }             \
    STDMETHODIMP_(ULONG) Release() override { return GetOuterUnknown()->Release(); }

#define DEFINE_STD_CONSTRUCTOR(Class) \
    Class(PUNKNOWN outer) : CUnknown(outer) {}

#define QICAST(Type) static_cast<PVOID>(static_cast<Type>(this))
#define QICASTUNKNOWN(Type) static_cast<PVOID>(static_cast<PUNKNOWN>(static_cast<Type>(this)))
