// SetupAPI over the PnP manager: interface sets and device sets with and
// without DIGCF_PRESENT, the two-call sizes, the cbSize checks, properties
// of each type and missing ones, instance IDs, a set outliving its device,
// handles that are not sets, and the fault injection.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wdm.h>
#include <windows.h>
#include <setupapi.h>

#include "ob/process.h"
#include "pnp/pnpmgr.h"
#include "setupapi/setupapi_internal.h"
#include "support/machine_fixture.h"
#include "win32/win32.h"

namespace {

// {1b5e2c3a-9d4f-4e61-8a7b-0c2d3e4f5a6b}: an interface class of the test.
const GUID TestInterfaceClass = {0x1b5e2c3a, 0x9d4f, 0x4e61, {0x8a, 0x7b, 0x0c, 0x2d, 0x3e, 0x4f, 0x5a, 0x6b}};
// {8c0d1e2f-3a4b-4c5d-9e6f-708192a3b4c5}: a setup class of the test.
const GUID TestSetupClass = {0x8c0d1e2f, 0x3a4b, 0x4c5d, {0x9e, 0x6f, 0x70, 0x81, 0x92, 0xa3, 0xb4, 0xc5}};

// Builds two device nodes with three interfaces of one class, then runs the test as a simulated
// program that reads them through SetupAPI. First has an enabled and a disabled interface and
// Second an enabled one, so a present set lists two and a full set three. The tests rely on these
// counts and on First being listed first.
class SetupApiTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        pnp::DeviceNodeInfo a;
        a.InstanceId = u"ROOT\\TESTAUDIO\\0000";
        a.HardwareIds = {u"ROOT\\TESTAUDIO", u"TESTAUDIO"};
        a.Service = u"TESTAUDIO";
        a.DeviceDescription = u"Test audio device";
        a.ClassGuid = TestSetupClass;
        a.ClassName = u"TESTCLASS";
        ASSERT_EQ(STATUS_SUCCESS, pnp::CreateDeviceNode(a, &First));
        // The second node has an instance ID and nothing else, so it does not belong to
        // TestSetupClass.
        pnp::DeviceNodeInfo b;
        b.InstanceId = u"ROOT\\TESTAUDIO\\0001";
        ASSERT_EQ(STATUS_SUCCESS, pnp::CreateDeviceNode(b, &Second));
        Enabled = Register(First, u"wave", true);
        Register(First, u"disabled", false);
        Register(Second, u"", true);
        // The nodes and interfaces are set up before the program becomes the current process, as
        // they are the kernel's side of the test.
        Program = ob::CreateProcess("program.exe");
        Scope = std::make_unique<win32::ProcessScope>(Program);
    }

    void TearDown() override
    {
        setupapi::ClearFailures();
        Scope.reset();
        ob::DestroyProcess(Program);
        // IoRegisterDeviceInterface allocated the buffer of each link, and the caller has to free
        // it.
        for (auto& link : Links)
            RtlFreeUnicodeString(&link);
        MachineTest::TearDown();
    }

    // Registers an interface of TestInterfaceClass on the node and returns its symbolic link. A
    // registered interface starts disabled, so without enable it exists but is not present. An
    // empty reference is passed on as null.
    std::u16string Register(pnp::DeviceNode* node, const std::u16string& reference, bool enable)
    {
        UNICODE_STRING ref;
        RtlInitUnicodeString(&ref, reference.c_str());
        UNICODE_STRING link{};
        EXPECT_EQ(STATUS_SUCCESS,
                  IoRegisterDeviceInterface(pnp::Pdo(node), &TestInterfaceClass, reference.empty() ? nullptr : &ref,
                                            &link));
        if (enable) {
            EXPECT_EQ(STATUS_SUCCESS, IoSetDeviceInterfaceState(&link, TRUE));
        }
        // Copies the structure but not its characters: Links now owns the buffer, and TearDown
        // frees it. The string returned below is a copy of its own.
        Links.push_back(link);
        // Length is in bytes, so it is halved to get characters.
        return std::u16string(link.Buffer, link.Length / sizeof(WCHAR));
    }

    // The paths of every interface of the set, in order.
    std::vector<std::u16string> Paths(HDEVINFO set)
    {
        std::vector<std::u16string> paths;
        SP_DEVICE_INTERFACE_DATA iface{sizeof(iface)};
        // The loop ends at the first index that fails, and the check after it relies on that call
        // being the last to set the error. Any reason other than the end of the list is therefore
        // reported.
        for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &TestInterfaceClass, i, &iface); ++i) {
            DWORD required = 0;
            // The size query returns FALSE even when it works; ERROR_INSUFFICIENT_BUFFER is what
            // marks it as answered.
            EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &required, nullptr));
            EXPECT_EQ(DWORD(ERROR_INSUFFICIENT_BUFFER), GetLastError());
            std::vector<BYTE> buffer(required);
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
            // cbSize is the size of the fixed structure, while the buffer's size goes in as an
            // argument.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, required, nullptr, nullptr));
            paths.push_back(detail->DevicePath);
        }
        EXPECT_EQ(DWORD(ERROR_NO_MORE_ITEMS), GetLastError());
        return paths;
    }

    static std::u16string UserPath(const std::u16string& link) { return u"\\\\?\\" + link.substr(4); }

    pnp::DeviceNode* First = nullptr;
    pnp::DeviceNode* Second = nullptr;
    // The kernel form of the link of First's enabled interface. Tests compare it through
    // UserPath() and use its length.
    std::u16string Enabled;
    std::vector<UNICODE_STRING> Links;
    PEPROCESS Program = nullptr;
    std::unique_ptr<win32::ProcessScope> Scope;
};

TEST_F(SetupApiTest, PresentInterfacesAreTheEnabledOnes)
{
    HDEVINFO present = SetupDiGetClassDevsW(&TestInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(INVALID_HANDLE_VALUE, present);
    std::vector<std::u16string> paths = Paths(present);
    ASSERT_EQ(2u, paths.size());
    EXPECT_EQ(UserPath(Enabled), paths[0]);
    // The second path has to be Second's, not the disabled interface of First.
    EXPECT_EQ(std::u16string::npos, paths[1].find(u"disabled"));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(present));

    HDEVINFO all = SetupDiGetClassDevsW(&TestInterfaceClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
    EXPECT_EQ(3u, Paths(all).size());
    // The enumerator keeps one device's interfaces.
    HDEVINFO one = SetupDiGetClassDevsW(&TestInterfaceClass, WTEXT("root\\testaudio\\0001"), nullptr,
                                        DIGCF_DEVICEINTERFACE);
    // The enumerator was given in lower case, so it is matched without regard to case.
    EXPECT_EQ(1u, Paths(one).size());
    SetupDiDestroyDeviceInfoList(all);
    SetupDiDestroyDeviceInfoList(one);
    // Every set of this test has been destroyed by now, so a count above zero means a set was
    // leaked.
    EXPECT_EQ(0u, setupapi::GetCounters().LiveSets);
}

TEST_F(SetupApiTest, RecordSizesAreCheckedAgainstTheirStructures)
{
    HDEVINFO set = SetupDiGetClassDevsW(&TestInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA iface{};
    // Four bytes less than the structure must be refused before a record is written; the right
    // size then works on the same set.
    iface.cbSize = sizeof(iface) - 4;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &TestInterfaceClass, 0, &iface));
    EXPECT_EQ(DWORD(ERROR_INVALID_USER_BUFFER), GetLastError());
    iface.cbSize = sizeof(iface);
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &TestInterfaceClass, 0, &iface));
    // SPINT_ACTIVE has to be the only flag set.
    EXPECT_EQ(SPINT_ACTIVE, iface.Flags);

    // The detail's cbSize is the structure's, not the buffer's.
    std::vector<BYTE> buffer(1024);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    detail->cbSize = static_cast<DWORD>(buffer.size());
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, 1024, nullptr, nullptr));
    EXPECT_EQ(DWORD(ERROR_INVALID_USER_BUFFER), GetLastError());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    DWORD required = 0;
    // The size is cbSize's four bytes plus the path with its terminator. Enabled has the kernel
    // prefix, but it is as long as the path returned, so its length can stand in: 50 characters
    // would need 4 + 51 * 2 = 106 bytes.
    DWORD exact = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                     (Enabled.size() + 1) * sizeof(WCHAR));
    // One byte short: too small, and the size needed is reported.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, exact - 1, &required, nullptr));
    EXPECT_EQ(DWORD(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(exact, required);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    // The exact size is enough, and the same call fills in the device record. Its class GUID is
    // the one given to First.
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, exact, nullptr, &device));
    EXPECT_TRUE(IsEqualGUID(TestSetupClass, device.ClassGuid));
    // No buffer but a size is a bad buffer, not a size query.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 16, &required, nullptr));
    EXPECT_EQ(DWORD(ERROR_INVALID_USER_BUFFER), GetLastError());
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupApiTest, PropertiesComeAsTheirTypesWithTwoCallSizes)
{
    HDEVINFO set = SetupDiGetClassDevsW(&TestInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA iface{sizeof(iface)};
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &TestInterfaceClass, 0, &iface));
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    DWORD required = 0;
    // The call returns FALSE as a size query but still fills in device, which the property and
    // instance ID calls below depend on.
    SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &required, &device);

    // A property to ask for, with either the type and content expected or the error.
    struct Row {
        DWORD Property;
        DWORD Type;
        std::u16string Bytes;   // with their terminators
        DWORD Error;            // 0: present
    };
    // The explicit lengths take in the terminators, which a plain conversion from the literal
    // would lose. "TESTAUDIO" is 9 + 1 = 10 characters. The hardware IDs are 14 + 1 and 9 + 1, and
    // one more zero ends the list: 26. A property the device lacks and a property number that is
    // not known give different errors.
    const Row rows[] = {
        {SPDRP_SERVICE, REG_SZ, std::u16string(u"TESTAUDIO", 10), 0},
        {SPDRP_DEVICEDESC, REG_SZ, std::u16string(u"Test audio device", 18), 0},
        {SPDRP_HARDWAREID, REG_MULTI_SZ, std::u16string(u"ROOT\\TESTAUDIO\0TESTAUDIO\0", 26), 0},
        {SPDRP_CLASS, REG_SZ, std::u16string(u"TESTCLASS", 10), 0},
        {SPDRP_FRIENDLYNAME, 0, {}, ERROR_INVALID_DATA},
        {SPDRP_COMPATIBLEIDS, 0, {}, ERROR_INVALID_DATA},
        {0x30, 0, {}, ERROR_INVALID_REG_PROPERTY},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Property);
        DWORD type = 0xFFFF;
        DWORD size = 0;
        // This returns FALSE for present and missing properties alike, so only the last error
        // tells them apart.
        BOOL ok = SetupDiGetDeviceRegistryPropertyW(set, &device, row.Property, &type, nullptr, 0, &size);
        EXPECT_FALSE(ok);
        if (row.Error) {
            EXPECT_EQ(row.Error, GetLastError());
            continue;
        }
        EXPECT_EQ(DWORD(ERROR_INSUFFICIENT_BUFFER), GetLastError());
        EXPECT_EQ(row.Bytes.size() * sizeof(WCHAR), size);
        // The two extra bytes keep 0xAB and lie beyond the size given to the call.
        std::vector<BYTE> buffer(size + 2, 0xAB);
        EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &device, row.Property, &type, buffer.data(), size - 1,
                                                       nullptr));
        // One byte short must copy nothing at all, not a cut-off value.
        EXPECT_EQ(0xAB, buffer[0]);
        EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &device, row.Property, &type, buffer.data(), size, nullptr));
        EXPECT_EQ(row.Type, type);
        EXPECT_EQ(0, std::memcmp(buffer.data(), row.Bytes.data(), size));
        // The first byte after the value: the successful call has to stop exactly at size.
        EXPECT_EQ(0xAB, buffer[size]);
    }

    WCHAR id[64];
    DWORD chars = 0;
    // Sizes here are in characters, not in bytes as for properties. "ROOT\TESTAUDIO\0000" has 19
    // and needs 20 with its terminator, so 19 is one short.
    EXPECT_FALSE(SetupDiGetDeviceInstanceIdW(set, &device, id, 19, &chars));
    EXPECT_EQ(DWORD(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(20u, chars);
    EXPECT_TRUE(SetupDiGetDeviceInstanceIdW(set, &device, id, 20, nullptr));
    EXPECT_EQ(u"ROOT\\TESTAUDIO\\0000", std::u16string(id));
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupApiTest, ASetKeepsWhatItListedAfterTheDeviceGoes)
{
    HDEVINFO set = SetupDiGetClassDevsW(&TestInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    {
        // Takes the test out of the program for the kernel-side calls; the program is current
        // again when the block ends.
        win32::ProcessScope system(nullptr);
        // Links includes the interface that was never enabled, so the results are not checked.
        for (auto& link : Links)
            IoSetDeviceInterfaceState(&link, FALSE);
        ASSERT_EQ(STATUS_SUCCESS, pnp::DeleteDeviceNode(Second));
        // The node is gone, so the fixture must not keep a pointer to it.
        Second = nullptr;
    }
    // Paths() also fetches each interface's detail, so this shows that the set holds the paths
    // themselves and not just the number of entries.
    EXPECT_EQ(2u, Paths(set).size());
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    // Index 1 is the deleted device, and its instance ID must still come from the set.
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 1, &device));
    WCHAR id[64];
    EXPECT_TRUE(SetupDiGetDeviceInstanceIdW(set, &device, id, 64, nullptr));
    EXPECT_EQ(u"ROOT\\TESTAUDIO\\0001", std::u16string(id));
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 2, &device));
    EXPECT_EQ(DWORD(ERROR_NO_MORE_ITEMS), GetLastError());
    SetupDiDestroyDeviceInfoList(set);

    HDEVINFO now = SetupDiGetClassDevsW(&TestInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // A set made now sees the current state, in which no interface is enabled.
    EXPECT_EQ(0u, Paths(now).size());
    SetupDiDestroyDeviceInfoList(now);
}

TEST_F(SetupApiTest, DeviceSetsListDevicesOfASetupClass)
{
    // Without DIGCF_DEVICEINTERFACE the GUID is taken as a setup class. Only First was given it,
    // so index 1 is already past the end.
    HDEVINFO set = SetupDiGetClassDevsW(&TestSetupClass, nullptr, nullptr, 0);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 1, &device));
    SetupDiDestroyDeviceInfoList(set);
    // Neither node has a running driver.
    HDEVINFO started = SetupDiGetClassDevsW(&TestSetupClass, nullptr, nullptr, DIGCF_PRESENT);
    EXPECT_FALSE(SetupDiEnumDeviceInfo(started, 0, &device));
    SetupDiDestroyDeviceInfoList(started);
    // With no class, no enumerator and no DIGCF_ALLCLASSES there is nothing to select by, so the
    // call is refused rather than giving an empty set.
    EXPECT_EQ(INVALID_HANDLE_VALUE, SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(SetupApiTest, HandlesThatAreNoSetsAreRefused)
{
    HDEVINFO set = SetupDiGetClassDevsW(&TestInterfaceClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA iface{sizeof(iface)};
    // Gets a valid record while the set is alive, so the same call after the destroy can fail only
    // because of the handle.
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &TestInterfaceClass, 0, &iface));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &TestInterfaceClass, 0, &iface));
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(INVALID_HANDLE_VALUE));
    // The second destroy, the enumeration of the destroyed set and the destroy of
    // INVALID_HANDLE_VALUE make three.
    EXPECT_EQ(3u, setupapi::GetCounters().BadHandles);

    // A record of one set does not name a device of another.
    HDEVINFO a = SetupDiGetClassDevsW(&TestInterfaceClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
    // Both sets list the same devices, so the record is refused for the set it came from and not
    // for its content.
    HDEVINFO b = SetupDiGetClassDevsW(&TestInterfaceClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    ASSERT_TRUE(SetupDiEnumDeviceInfo(a, 0, &device));
    WCHAR id[64];
    EXPECT_FALSE(SetupDiGetDeviceInstanceIdW(b, &device, id, 64, nullptr));
    // The error is about the record: b is a valid set, so it is not ERROR_INVALID_HANDLE.
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    SetupDiDestroyDeviceInfoList(a);
    SetupDiDestroyDeviceInfoList(b);
}

TEST_F(SetupApiTest, InjectedFailuresHitTheNamedCallOnly)
{
    setupapi::FailNext(setupapi::Call::GetClassDevs, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              SetupDiGetClassDevsW(&TestInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    EXPECT_EQ(DWORD(ERROR_NOT_ENOUGH_MEMORY), GetLastError());
    // The armed failure was used up by the call above, so the same request now gives a set.
    HDEVINFO set = SetupDiGetClassDevsW(&TestInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(INVALID_HANDLE_VALUE, set);
    setupapi::FailNext(setupapi::Call::EnumDeviceInterfaces, ERROR_GEN_FAILURE, 1);
    SP_DEVICE_INTERFACE_DATA iface{sizeof(iface)};
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &TestInterfaceClass, 0, &iface));
    EXPECT_EQ(DWORD(ERROR_GEN_FAILURE), GetLastError());
    // The same index and record work right after the injected failure, which has changed neither
    // the set nor cbSize.
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &TestInterfaceClass, 0, &iface));
    SetupDiDestroyDeviceInfoList(set);
    // One failure of SetupDiGetClassDevsW and one of SetupDiEnumDeviceInterfaces; the calls that
    // succeeded are not counted.
    EXPECT_EQ(2u, setupapi::GetCounters().InjectedFailures);
}

}  // namespace
