// A machine with the PnP test driver registered as service "pnptest" and
// root-enumerated device nodes for it.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <wdm.h>

#include "io/iomgr.h"
#include "pnp/pnpmgr.h"
#include "support/machine_fixture.h"

// Finds the directory of the loadable test modules: the one set at build time, or else "modules"
// beside the executable or one level above it. The last choice isn't checked for existence here;
// SetUp checks the module itself.
inline std::filesystem::path TestModuleDir()
{
#ifdef FENLOW_TEST_MODULE_DIR
    return FENLOW_TEST_MODULE_DIR;
#else
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    // readlink writes no terminator, which is why a byte was kept free for it. On failure n is -1
    // and the path becomes empty.
    self[n > 0 ? n : 0] = 0;
    std::filesystem::path dir = std::filesystem::path(self).parent_path();
    return std::filesystem::exists(dir / "modules") ? dir / "modules" : dir.parent_path() / "modules";
#endif
}

class PnpDriverTest : public MachineTest {
protected:
    static constexpr const char16_t* Service = u"pnptest";

    void SetUp() override
    {
        MachineTest::SetUp();
        std::string module = (TestModuleDir() / "pnp_test_driver.so").string();
        ASSERT_TRUE(std::filesystem::exists(module)) << module;
        // Each char is widened on its own, which is right only for ASCII paths. Registering
        // doesn't load the driver; the tests do that after adding nodes and setting parameters.
        ASSERT_EQ(pnp::RegisterService(Service, std::u16string(module.begin(), module.end())), STATUS_SUCCESS);
    }

    // Only creates the node. It starts when its driver is loaded or, with the driver already
    // running, through ConfigureDevice.
    pnp::DeviceNode* AddNode(const std::u16string& instance)
    {
        pnp::DeviceNodeInfo info;
        info.InstanceId = instance;
        info.HardwareIds = {u"ROOT\\FENLOWTEST", u"FENLOWTEST"};
        info.Service = Service;
        info.DeviceDescription = u"Test adapter";
        pnp::DeviceNode* node = nullptr;
        EXPECT_EQ(pnp::CreateDeviceNode(info, &node), STATUS_SUCCESS);
        return node;
    }

    // Writes a REG_DWORD under the service key's Parameters.
    void SetParameter(const char16_t* name, ULONG value)
    {
        std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\pnptest\\Parameters";
        // The lengths are in bytes without a terminator, and the string points into path, which
        // must outlive the ZwCreateKey call.
        UNICODE_STRING keyName{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2),
                               path.data()};
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &keyName, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        HANDLE key;
        // Opens the key if it exists, so a later call replaces the value. A failed assertion
        // leaves only this helper, not the test.
        ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
        UNICODE_STRING valueName;
        RtlInitUnicodeString(&valueName, name);
        ASSERT_EQ(ZwSetValueKey(key, &valueName, 0, REG_DWORD, &value, sizeof(value)), STATUS_SUCCESS);
        ZwClose(key);
    }

    // The test driver's log of what it saw, "entry;add device;...".
    std::string DriverLog()
    {
        PDRIVER_OBJECT driver = pnp::LoadedDriver(Service);
        if (!driver)
            return {};
        // The log is kept in the driver's image, reached through its module handle, so it is empty
        // once the driver is unloaded.
        auto log = reinterpret_cast<const char* (*)()>(dlsym(driver->DriverSection, "TestDriverLog"));
        return log ? log() : "";
    }

    void ClearDriverLog()
    {
        // Needs a loaded driver; unlike DriverLog it has no answer for a missing one.
        PDRIVER_OBJECT driver = pnp::LoadedDriver(Service);
        auto clear = reinterpret_cast<void (*)()>(dlsym(driver->DriverSection, "TestDriverClearLog"));
        clear();
    }

    // The interface path without its reference string, as user mode opens it.
    std::u16string ControlPath(pnp::DeviceNode* node, const GUID& category)
    {
        // Takes the first enabled match and cuts at the last backslash: "...#{guid}\Wave" becomes
        // "...#{guid}", to which a test adds a name such as "\test". Empty if nothing matches.
        for (const auto& i : pnp::GetDeviceInterfacesOfNode(node))
            if (IsEqualGUID(i.ClassGuid, category) && i.Enabled)
                return i.SymbolicLink.substr(0, i.SymbolicLink.rfind(u'\\'));
        return {};
    }
};
