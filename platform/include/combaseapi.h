// COM base API beyond objbase.h: streams over global memory.
#pragma once

#include <ntdef.h>
#include <objbase.h>
#include <objidl.h>
#include <winbase.h>

extern "C" {

// A stream over the bytes of a moveable global block (NULL: a new empty
// one). The stream's size is the block's; writes past the end grow it with
// GlobalReAlloc. With fDeleteOnRelease the last Release frees the block;
// otherwise the caller still owns it. E_INVALIDARG for a handle GlobalAlloc
// did not hand out, E_OUTOFMEMORY when a new block cannot be made.
HRESULT WINAPI CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM* ppstm);
// The block under a stream made by CreateStreamOnHGlobal; E_INVALIDARG for
// any other stream.
HRESULT WINAPI GetHGlobalFromStream(LPSTREAM pstm, HGLOBAL* phglobal);

}  // extern "C"
