// The interface of the COM test server module (com_test_server.cpp), shared
// with the tests that load it.
#pragma once

#include <objbase.h>

// {5F0E8A31-2C47-4B9D-8E16-3A9C7D20B415}
DEFINE_GUID(CLSID_TestCounter, 0x5F0E8A31, 0x2C47, 0x4B9D, 0x8E, 0x16, 0x3A, 0x9C, 0x7D, 0x20, 0xB4, 0x15);
// {5F0E8A32-2C47-4B9D-8E16-3A9C7D20B415}: registered by tests, served by no module.
DEFINE_GUID(CLSID_TestUnserved, 0x5F0E8A32, 0x2C47, 0x4B9D, 0x8E, 0x16, 0x3A, 0x9C, 0x7D, 0x20, 0xB4, 0x15);
// {5F0E8A33-2C47-4B9D-8E16-3A9C7D20B415}
DEFINE_GUID(IID_ITestCounter, 0x5F0E8A33, 0x2C47, 0x4B9D, 0x8E, 0x16, 0x3A, 0x9C, 0x7D, 0x20, 0xB4, 0x15);

struct ITestCounter : public IUnknown {
    // Objects this copy of the module has created, this one included.
    STDMETHOD_(LONG, Created)() PURE;
    // The module's own file name as the loader reports it.
    STDMETHOD_(DWORD, ModuleFileName)(LPWSTR buffer, DWORD chars) PURE;
};
