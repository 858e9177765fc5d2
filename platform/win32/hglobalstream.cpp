// IStream over global memory (CreateStreamOnHGlobal). Clones share the
// block and the delete-on-release choice; the block goes when the last of
// them is released.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include <combaseapi.h>

#include "win32/win32.h"

namespace {

struct SharedBlock {
    HGLOBAL Memory = nullptr;
    bool DeleteOnRelease = false;
    ~SharedBlock()
    {
        if (DeleteOnRelease && Memory != nullptr)
            GlobalFree(Memory);
    }
};

class HGlobalStream final : public IStream {
public:
    HGlobalStream(std::shared_ptr<SharedBlock> block, ULONGLONG position) : Block(std::move(block)), Position(position)
    {
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ISequentialStream || riid == IID_IStream) {
            *object = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++References; }
    STDMETHODIMP_(ULONG) Release() override
    {
        ULONG left = --References;
        if (left == 0)
            delete this;
        return left;
    }

    STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) override
    {
        if (pcbRead != nullptr)
            *pcbRead = 0;
        if (pv == nullptr)
            return STG_E_INVALIDPOINTER;
        SIZE_T size = GlobalSize(Block->Memory);
        ULONG n = Position >= size ? 0 : static_cast<ULONG>(std::min<ULONGLONG>(cb, size - Position));
        if (n > 0) {
            auto* data = static_cast<const uint8_t*>(GlobalLock(Block->Memory));
            if (data == nullptr)
                return E_FAIL;
            std::memcpy(pv, data + Position, n);
            GlobalUnlock(Block->Memory);
            Position += n;
        }
        if (pcbRead != nullptr)
            *pcbRead = n;
        // Reading less than asked is not an error: the caller sees the count.
        return S_OK;
    }

    STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override
    {
        if (pcbWritten != nullptr)
            *pcbWritten = 0;
        if (pv == nullptr)
            return STG_E_INVALIDPOINTER;
        ULONGLONG end = Position + cb;
        if (end > GlobalSize(Block->Memory) && !Grow(end))
            return STG_E_MEDIUMFULL;
        auto* data = static_cast<uint8_t*>(GlobalLock(Block->Memory));
        if (data == nullptr)
            return E_FAIL;
        std::memcpy(data + Position, pv, cb);
        GlobalUnlock(Block->Memory);
        Position = end;
        if (pcbWritten != nullptr)
            *pcbWritten = cb;
        return S_OK;
    }

    STDMETHODIMP Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override
    {
        LONGLONG base;
        switch (dwOrigin) {
        case STREAM_SEEK_SET: base = 0; break;
        case STREAM_SEEK_CUR: base = static_cast<LONGLONG>(Position); break;
        case STREAM_SEEK_END: base = static_cast<LONGLONG>(GlobalSize(Block->Memory)); break;
        default: return STG_E_INVALIDFUNCTION;
        }
        LONGLONG target = base + dlibMove.QuadPart;
        if (target < 0)
            return STG_E_INVALIDFUNCTION;
        Position = static_cast<ULONGLONG>(target);
        if (plibNewPosition != nullptr)
            plibNewPosition->QuadPart = Position;
        return S_OK;
    }

    STDMETHODIMP SetSize(ULARGE_INTEGER libNewSize) override
    {
        if (libNewSize.QuadPart > SIZE_MAX)
            return STG_E_MEDIUMFULL;
        return GlobalReAlloc(Block->Memory, static_cast<SIZE_T>(libNewSize.QuadPart), GMEM_MOVEABLE) != nullptr
                   ? S_OK
                   : STG_E_MEDIUMFULL;
    }

    STDMETHODIMP CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override
    {
        if (pstm == nullptr)
            return STG_E_INVALIDPOINTER;
        ULONGLONG done = 0, written = 0;
        uint8_t chunk[4096];
        while (done < cb.QuadPart) {
            ULONG got = 0;
            Read(chunk, static_cast<ULONG>(std::min<ULONGLONG>(sizeof(chunk), cb.QuadPart - done)), &got);
            if (got == 0)
                break;
            done += got;
            ULONG put = 0;
            HRESULT hr = pstm->Write(chunk, got, &put);
            written += put;
            if (FAILED(hr))
                return hr;
        }
        if (pcbRead != nullptr)
            pcbRead->QuadPart = done;
        if (pcbWritten != nullptr)
            pcbWritten->QuadPart = written;
        return S_OK;
    }

    STDMETHODIMP Commit(DWORD) override { return S_OK; }
    STDMETHODIMP Revert() override { return S_OK; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }

    STDMETHODIMP Stat(STATSTG* pstatstg, DWORD grfStatFlag) override
    {
        if (pstatstg == nullptr)
            return STG_E_INVALIDPOINTER;
        std::memset(pstatstg, 0, sizeof(*pstatstg));
        pstatstg->type = STGTY_STREAM;
        pstatstg->cbSize.QuadPart = GlobalSize(Block->Memory);
        return S_OK;
    }

    STDMETHODIMP Clone(IStream** ppstm) override
    {
        if (ppstm == nullptr)
            return STG_E_INVALIDPOINTER;
        *ppstm = new HGlobalStream(Block, Position);
        return S_OK;
    }

    HGLOBAL Memory() const { return Block->Memory; }

private:
    bool Grow(ULONGLONG size)
    {
        return size <= SIZE_MAX &&
               GlobalReAlloc(Block->Memory, static_cast<SIZE_T>(size), GMEM_MOVEABLE | GMEM_ZEROINIT) != nullptr;
    }

    std::shared_ptr<SharedBlock> Block;
    ULONGLONG Position;
    std::atomic<ULONG> References{1};
};

}  // namespace

extern "C" {

HRESULT WINAPI CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM* ppstm)
{
    if (ppstm == nullptr)
        return E_INVALIDARG;
    *ppstm = nullptr;
    auto block = std::make_shared<SharedBlock>();
    if (hGlobal == nullptr) {
        hGlobal = GlobalAlloc(GMEM_MOVEABLE, 0);
        if (hGlobal == nullptr)
            return E_OUTOFMEMORY;
    } else {
        DWORD saved = GetLastError();
        SetLastError(ERROR_SUCCESS);
        // A handle GlobalAlloc did not hand out has no size to read.
        bool bad = GlobalSize(hGlobal) == 0 && GetLastError() == ERROR_INVALID_HANDLE;
        SetLastError(saved);
        if (bad)
            return E_INVALIDARG;
    }
    block->Memory = hGlobal;
    block->DeleteOnRelease = fDeleteOnRelease != FALSE;
    *ppstm = new HGlobalStream(std::move(block), 0);
    return S_OK;
}

HRESULT WINAPI GetHGlobalFromStream(LPSTREAM pstm, HGLOBAL* phglobal)
{
    auto* stream = dynamic_cast<HGlobalStream*>(pstm);
    if (stream == nullptr || phglobal == nullptr)
        return E_INVALIDARG;
    *phglobal = stream->Memory();
    return S_OK;
}

}  // extern "C"
