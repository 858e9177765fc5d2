// Routines the platform allows only at PASSIVE_LEVEL bug check when called
// at APC_LEVEL or DISPATCH_LEVEL, and user memory is probed at APC_LEVEL at
// most: a driver that calls them from a DPC, under a spin lock or inside a
// guarded region is caught where it calls, not only on a real PC.
#include <functional>

#include <ntddk.h>
#include <portcls.h>
#include <usbdlib.h>
#include <wdm.h>

#include "support/machine_fixture.h"

namespace {

class PassiveOnlyDeathTest : public MachineTest {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        MachineTest::SetUp();
    }
};

TEST_F(PassiveOnlyDeathTest, EachRoutineRefusesARaisedIrql)
{
    struct Case {
        const char* Name;
        std::function<void()> Call;
    };
    const Case cases[] = {
        {"ZwOpenKey",
         [] {
             HANDLE key;
             ZwOpenKey(&key, KEY_READ, nullptr);
         }},
        {"ZwSetValueKey", [] { ZwSetValueKey(nullptr, nullptr, 0, REG_DWORD, nullptr, 0); }},
        {"ZwFlushKey", [] { ZwFlushKey(nullptr); }},
        {"ZwClose", [] { ZwClose(nullptr); }},
        {"ZwDuplicateObject", [] { ZwDuplicateObject(nullptr, nullptr, nullptr, nullptr, 0, 0, 0); }},
        {"ObReferenceObjectByHandle",
         [] {
             PVOID object;
             ObReferenceObjectByHandle(nullptr, 0, nullptr, UserMode, &object, nullptr);
         }},
        {"RtlWriteRegistryValue", [] { RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, nullptr, nullptr, 0, nullptr, 0); }},
        {"RtlQueryRegistryValues",
         [] { RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, nullptr, nullptr, nullptr, nullptr); }},
        {"IoOpenDeviceRegistryKey",
         [] {
             HANDLE key;
             IoOpenDeviceRegistryKey(nullptr, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key);
         }},
        {"IoGetDeviceProperty",
         [] {
             ULONG length;
             IoGetDeviceProperty(nullptr, DevicePropertyDeviceDescription, 0, nullptr, &length);
         }},
        {"IoRegisterDeviceInterface", [] { IoRegisterDeviceInterface(nullptr, nullptr, nullptr, nullptr); }},
        {"IoSetDeviceInterfaceState", [] { IoSetDeviceInterfaceState(nullptr, TRUE); }},
        {"IoCreateDevice",
         [] {
             PDEVICE_OBJECT device;
             IoCreateDevice(nullptr, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
         }},
        {"IoDeleteDevice", [] { IoDeleteDevice(nullptr); }},
        {"IoAttachDeviceToDeviceStack", [] { IoAttachDeviceToDeviceStack(nullptr, nullptr); }},
        {"IoDetachDevice", [] { IoDetachDevice(nullptr); }},
        {"IoCreateSymbolicLink", [] { IoCreateSymbolicLink(nullptr, nullptr); }},
        {"IoBuildDeviceIoControlRequest",
         [] {
             IO_STATUS_BLOCK status;
             IoBuildDeviceIoControlRequest(0, nullptr, nullptr, 0, nullptr, 0, TRUE, nullptr, &status);
         }},
        {"PsSetCreateProcessNotifyRoutine", [] { PsSetCreateProcessNotifyRoutine(nullptr, FALSE); }},
        {"KeSetPriorityThread", [] { KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY); }},
        {"PcNewPort",
         [] {
             PPORT port;
             PcNewPort(&port, CLSID_PortWaveRT);
         }},
        {"PcAddAdapterDevice", [] { PcAddAdapterDevice(nullptr, nullptr, nullptr, 1, 0); }},
        {"PcRegisterSubdevice", [] { PcRegisterSubdevice(nullptr, nullptr, nullptr); }},
        {"USBD_ParseConfigurationDescriptorEx",
         [] { USBD_ParseConfigurationDescriptorEx(nullptr, nullptr, -1, -1, -1, -1, -1); }},
        {"USBD_ParseDescriptors", [] { USBD_ParseDescriptors(nullptr, 0, nullptr, -1); }},
        {"USBD_CreateConfigurationRequestEx", [] { USBD_CreateConfigurationRequestEx(nullptr, nullptr); }},
    };
    for (KIRQL level : {KIRQL(APC_LEVEL), KIRQL(DISPATCH_LEVEL)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.Name << " at IRQL " << int(level));
            EXPECT_DEATH(
                {
                    KIRQL old;
                    KeRaiseIrql(level, &old);
                    c.Call();
                },
                std::string("IRQL_NOT_LESS_OR_EQUAL(.|\n)*") + c.Name);
        }
    }
}

// User memory is pageable: probing and locking it needs IRQL <= APC_LEVEL,
// non-paged memory may be locked at DISPATCH_LEVEL.
TEST_F(PassiveOnlyDeathTest, UserMemoryIsProbedAtApcLevelAtMost)
{
    static UCHAR buffer[64];
    auto probe = [](KPROCESSOR_MODE mode, KIRQL level) {
        PMDL mdl = IoAllocateMdl(buffer, sizeof(buffer), FALSE, FALSE, nullptr);
        KIRQL old;
        KeRaiseIrql(level, &old);
        MmProbeAndLockPages(mdl, mode, IoWriteAccess);
        MmUnlockPages(mdl);
        KeLowerIrql(old);
        IoFreeMdl(mdl);
    };
    probe(UserMode, APC_LEVEL);
    probe(KernelMode, DISPATCH_LEVEL);
    EXPECT_DEATH(probe(UserMode, DISPATCH_LEVEL), "IRQL_NOT_LESS_OR_EQUAL");
}

}  // namespace
