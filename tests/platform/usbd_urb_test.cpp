// USBD client handles, URB allocation and the configuration requests: sizes
// worked out by hand from the platform layout, the interface pointers the
// class driver keeps, pool accounting and fault injection, and the bug
// checks of a client that misuses the library.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <usbdlib.h>

#include "ex/pool.h"
#include "support/machine_fixture.h"
#include "usb/usbd_internal.h"
#include "usbd_descriptors.h"

namespace {

using usbd_test::AudioConfiguration;
using usbd_test::DescriptorBlock;

// The handle and its URBs are allocated under this tag. Tests count and fail client allocations by
// it, apart from the plain configuration requests, which use usbd::ConfigurationRequestTag.
constexpr ULONG ClientTag = POOL_TAG('a', 'f', 't', 'i');

// The handle only records its device objects; these stand for a PDO and an FDO.
alignas(16) UCHAR PdoStorage[64];
alignas(16) UCHAR FdoStorage[64];
PDEVICE_OBJECT const Pdo = reinterpret_cast<PDEVICE_OBJECT>(PdoStorage);
PDEVICE_OBJECT const Fdo = reinterpret_cast<PDEVICE_OBJECT>(FdoStorage);

// Leak check shared by the tests below. SetUp takes a snapshot of the library counters, and
// TearDown compares the live handles and URBs with it, so a test must free what it allocates on
// every path that is meant to pass.
class UsbdTest : public MachineTest {
protected:
    // The base fixture comes up first. A fatal failure here skips the test body, but TearDown
    // still runs.
    void SetUp() override
    {
        MachineTest::SetUp();
        pool::ClearFaults();
        Before = usbd::GetCounters();
        // Starting from zero client blocks is what lets the tests and TearDown compare against
        // fixed numbers instead of a second snapshot.
        ASSERT_EQ(pool::LiveBlocks(ClientTag), 0u);
    }
    void TearDown() override
    {
        // Faults are process-wide state. A test that ended early may leave one armed, and it would
        // then strike an allocation of the next test.
        pool::ClearFaults();
        usbd::FailNextCreateHandle(STATUS_SUCCESS);
        usbd::Counters after = usbd::GetCounters();
        // Compared with the snapshot rather than with zero, so only handles and URBs this test
        // left open count as leaks.
        EXPECT_EQ(after.LiveHandles, Before.LiveHandles) << "client handle leaked";
        EXPECT_EQ(after.LiveUrbs, Before.LiveUrbs) << "URB leaked";
        EXPECT_EQ(pool::LiveBlocks(ClientTag), 0u);
        EXPECT_EQ(pool::LiveBlocks(usbd::ConfigurationRequestTag), 0u);
        MachineTest::TearDown();
    }
    // Opens a handle with arguments the library accepts. The check is non-fatal and null may be
    // returned, so a test that cannot go on without the handle asserts on the result itself.
    USBD_HANDLE Open()
    {
        USBD_HANDLE h = nullptr;
        EXPECT_EQ(USBD_CreateHandle(Pdo, Fdo, USBD_CLIENT_CONTRACT_VERSION_602, ClientTag, &h), STATUS_SUCCESS);
        return h;
    }
    // Library counters as they stood at the end of SetUp. Tests check differences from it because
    // the totals, such as HandlesClosed, carry on from one test to the next.
    usbd::Counters Before{};
};

using UsbdHandleTest = UsbdTest;

TEST_F(UsbdHandleTest, RecordsItsArgumentsAndAllocatesUnderTheClientTag)
{
    USBD_HANDLE h = Open();
    ASSERT_NE(h, nullptr);
    usbd::HandleInfo info{};
    ASSERT_TRUE(usbd::FindHandle(h, &info));
    // Recorded in the order given, whatever that order means to the client.
    EXPECT_EQ(info.DeviceObject, Pdo);
    EXPECT_EQ(info.TargetDeviceObject, Fdo);
    EXPECT_EQ(info.ContractVersion, USBD_CLIENT_CONTRACT_VERSION_602);
    EXPECT_EQ(info.PoolTag, ClientTag);
    // The one block is the handle's own; no URB has been allocated yet.
    EXPECT_EQ(pool::LiveBlocks(ClientTag), 1u);
    USBD_CloseHandle(h);
    // After the close, h serves only as a key to look up and is not dereferenced here. The info
    // argument may be null when only existence matters.
    EXPECT_FALSE(usbd::FindHandle(h, nullptr));
    EXPECT_EQ(usbd::GetCounters().HandlesClosed, Before.HandlesClosed + 1);
}

// Each row breaks one argument or arms one fault. All of them must leave the output handle null,
// whichever check refused the call.
TEST_F(UsbdHandleTest, RefusesBadArgumentsAndReportsInjectedFailures)
{
    struct Case {
        const char* Name;
        PDEVICE_OBJECT Device, Target;
        ULONG Version, Tag;
        NTSTATUS Fault;     // injected: pool failure for the tag, or a create-handle status
        NTSTATUS Expected;
    } cases[] = {
        {"no device object", nullptr, Fdo, USBD_CLIENT_CONTRACT_VERSION_602, ClientTag, 0, STATUS_INVALID_PARAMETER},
        {"no target", Pdo, nullptr, USBD_CLIENT_CONTRACT_VERSION_602, ClientTag, 0, STATUS_INVALID_PARAMETER},
        {"zero pool tag", Pdo, Fdo, USBD_CLIENT_CONTRACT_VERSION_602, 0, 0, STATUS_INVALID_PARAMETER},
        {"contract before 6.02", Pdo, Fdo, 0x600, ClientTag, 0, STATUS_NOT_SUPPORTED},
        {"invalid contract", Pdo, Fdo, USBD_CLIENT_CONTRACT_VERSION_INVALID, ClientTag, 0, STATUS_NOT_SUPPORTED},
        {"pool exhausted", Pdo, Fdo, USBD_CLIENT_CONTRACT_VERSION_602, ClientTag, STATUS_NO_MEMORY,
         STATUS_INSUFFICIENT_RESOURCES},
        {"stack refuses the client", Pdo, Fdo, USBD_CLIENT_CONTRACT_VERSION_602, ClientTag, STATUS_DEVICE_REMOVED,
         STATUS_DEVICE_REMOVED},
    };
    for (const Case& c : cases) {
        // STATUS_NO_MEMORY in the Fault column only selects the pool failure; the caller sees
        // STATUS_INSUFFICIENT_RESOURCES instead. Any other non-zero status is armed as it is and
        // must come back unchanged.
        if (c.Fault == STATUS_NO_MEMORY)
            pool::FailTag(ClientTag);
        else if (c.Fault != 0)
            usbd::FailNextCreateHandle(c.Fault);
        USBD_HANDLE h = reinterpret_cast<USBD_HANDLE>(&PdoStorage);  // must be overwritten
        EXPECT_EQ(USBD_CreateHandle(c.Device, c.Target, c.Version, c.Tag, &h), c.Expected) << c.Name;
        EXPECT_EQ(h, nullptr) << c.Name;
        // Drops the tag failure before the next row. It covers the pool only; the create-handle
        // fault is used up by the call that reports it.
        pool::ClearFaults();
    }
    // With no place to store the handle the call must be refused before it allocates, or the block
    // could never be freed.
    EXPECT_EQ(USBD_CreateHandle(Pdo, Fdo, USBD_CLIENT_CONTRACT_VERSION_602, ClientTag, nullptr),
              STATUS_INVALID_PARAMETER);
    // The injected failure fires once.
    USBD_HANDLE h = Open();
    ASSERT_NE(h, nullptr);
    USBD_CloseHandle(h);
}

TEST_F(UsbdHandleTest, OffersNoOptionalCapability)
{
    USBD_HANDLE h = Open();
    const GUID anyCapability = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    UCHAR answer[4];
    // Starts non-zero so that the 0 checked below proves the library wrote it.
    ULONG length = 99;
    EXPECT_EQ(USBD_QueryUsbCapability(h, &anyCapability, sizeof(answer), answer, &length), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(USBD_QueryUsbCapability(h, nullptr, 0, nullptr, &length), STATUS_INVALID_PARAMETER);
    // A null buffer is refused when its stated size is not zero. The argument check comes before
    // the capability answer, otherwise this would be STATUS_NOT_SUPPORTED.
    EXPECT_EQ(USBD_QueryUsbCapability(h, &anyCapability, sizeof(answer), nullptr, &length), STATUS_INVALID_PARAMETER);
    USBD_CloseHandle(h);
    // The buffer is null with size 0 and the length pointer is null, which leaves the null handle
    // as the reason for the refusal.
    EXPECT_EQ(USBD_QueryUsbCapability(nullptr, &anyCapability, 0, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

using UsbdUrbTest = UsbdTest;

// Completions allocate and free URBs on one handle from several processors
// at once; the registry must stay consistent (run under the sanitizers).
TEST_F(UsbdUrbTest, ConcurrentAllocationAndFreeOnOneHandle)
{
    USBD_HANDLE h = Open();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([h, t] {
            // The packet count runs from 1 to 16 and is shifted by the thread number, so at the
            // same i the four threads ask for different sizes: at i = 0 they ask for 1, 2, 3 and 4
            // packets.
            for (int i = 0; i < 500; ++i) {
                PURB urb = nullptr;
                // A failure is not reported from the thread; it shows later, because the
                // allocation count then falls short of 2000.
                if (USBD_IsochUrbAllocate(h, 1 + (i + t) % 16, &urb) != STATUS_SUCCESS)
                    continue;
                urb->UrbIsochronousTransfer.StartFrame = static_cast<ULONG>(i);
                USBD_UrbFree(h, urb);
            }
        });
    // The threads must be finished before the counters are read, or URBs still in flight would be
    // counted.
    for (std::thread& t : threads)
        t.join();
    usbd::HandleInfo info{};
    ASSERT_TRUE(usbd::FindHandle(h, &info));
    EXPECT_EQ(info.LiveUrbs, 0u);
    // 4 threads x 500 rounds.
    EXPECT_EQ(usbd::GetCounters().UrbsAllocated - Before.UrbsAllocated, 2000u);
    EXPECT_EQ(usbd::GetCounters().UrbsFreed - Before.UrbsFreed, 2000u);
    USBD_CloseHandle(h);
}

TEST_F(UsbdUrbTest, IsochUrbHasRoomForItsPacketsAndDescribesThem)
{
    USBD_HANDLE h = Open();
    // 152 + 12 x P bytes.
    const struct {
        ULONG Packets;
        ULONG Bytes;
    } cases[] = {{1, 164}, {8, 248}, {24, 440}, {5448, 65528}};
    for (const auto& c : cases) {
        PURB urb = nullptr;
        ASSERT_EQ(USBD_IsochUrbAllocate(h, c.Packets, &urb), STATUS_SUCCESS) << c.Packets;
        usbd::LibraryUrb info{};
        ASSERT_TRUE(usbd::FindLibraryUrb(urb, &info));
        EXPECT_EQ(info.Handle, h);
        EXPECT_EQ(info.AllocatedBytes, c.Bytes);
        EXPECT_EQ(urb->UrbIsochronousTransfer.Hdr.Length, c.Bytes);
        EXPECT_EQ(urb->UrbIsochronousTransfer.Hdr.Function, URB_FUNCTION_ISOCH_TRANSFER);
        EXPECT_EQ(urb->UrbIsochronousTransfer.NumberOfPackets, c.Packets);
        // The last packet is the far end of the variable part, so a zero there shows that clearing
        // reaches beyond the fixed fields.
        EXPECT_EQ(urb->UrbIsochronousTransfer.IsoPacket[c.Packets - 1].Length, 0u);
        // The allocation is 12 bytes, one packet entry, larger than the length the function needs:
        // for 8 packets 248 against 140 + 8 x 12 = 236.
        EXPECT_GE(c.Bytes, usbd::RequiredUrbLength(urb));
        // The client zeroes and fills all of it (the pool's guard would catch an overrun).
        std::memset(urb, 0, c.Bytes);
        USBD_UrbFree(h, urb);
        EXPECT_FALSE(usbd::FindLibraryUrb(urb, nullptr));
    }
    pool::CheckAllBlocks();
    USBD_CloseHandle(h);
}

TEST_F(UsbdUrbTest, AllocationRefusalsAndPoolFailuresLeaveNothingBehind)
{
    USBD_HANDLE h = Open();
    // A non-null value that is not a URB, so the null check after the refusal shows that the
    // output was cleared.
    PURB urb = reinterpret_cast<PURB>(&PdoStorage);
    // 5449 packets would need 65540 bytes, beyond a URB's 16-bit Length.
    EXPECT_EQ(USBD_IsochUrbAllocate(h, 5449, &urb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urb, nullptr);
    EXPECT_EQ(USBD_IsochUrbAllocate(h, 0, &urb), STATUS_INVALID_PARAMETER);
    // In 32-bit arithmetic 152 + 12 x 0xFFFFFFFF wraps to 140, which would pass a check on the
    // size alone. The refusal shows that the count is limited before the wrap can matter.
    EXPECT_EQ(USBD_IsochUrbAllocate(h, 0xFFFFFFFF, &urb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(USBD_IsochUrbAllocate(nullptr, 8, &urb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(USBD_UrbAllocate(nullptr, &urb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(USBD_IsochUrbAllocate(h, 8, nullptr), STATUS_INVALID_PARAMETER);

    // Fails the next allocation whatever its tag. The tag failure further down also proves that
    // URB memory is taken under the client's tag.
    pool::FailNthAllocation(1);
    urb = reinterpret_cast<PURB>(&PdoStorage);
    EXPECT_EQ(USBD_IsochUrbAllocate(h, 8, &urb), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(urb, nullptr);
    pool::FailTag(ClientTag);
    EXPECT_EQ(USBD_UrbAllocate(h, &urb), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(urb, nullptr);
    pool::ClearFaults();
    // Only the two pool failures are counted; the calls refused for their arguments are not.
    EXPECT_EQ(usbd::GetCounters().UrbAllocateFailures, Before.UrbAllocateFailures + 2);

    ASSERT_EQ(USBD_UrbAllocate(h, &urb), STATUS_SUCCESS);
    usbd::LibraryUrb info{};
    ASSERT_TRUE(usbd::FindLibraryUrb(urb, &info));
    // A URB without a packet count gets the whole union, so the client can use it for any
    // fixed-size function.
    EXPECT_EQ(info.AllocatedBytes, sizeof(URB));
    USBD_UrbFree(h, urb);
    USBD_CloseHandle(h);
}

// The three interfaces an audio driver selects: control (no endpoints),
// render alternate 1 (two endpoints), capture alternate 1 (one endpoint).
struct SelectedInterfaces {
    // Owns the descriptor bytes. Configuration and the descriptor pointers in List point into this
    // block, so they are valid only while it lives. The request builders fill in
    // List[i].Interface.
    std::unique_ptr<UCHAR[]> Block;
    PUSB_CONFIGURATION_DESCRIPTOR Configuration;
    USBD_INTERFACE_LIST_ENTRY List[4];

    SelectedInterfaces() : Block(AudioConfiguration().Copy())
    {
        Configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(Block.get());
        // The index is the interface number: 0/0, 1/1 and 2/1, which the parser finds at offsets
        // 17, 44 and 100 of the block.
        const UCHAR alternates[3] = {0, 1, 1};
        for (UCHAR i = 0; i < 3; ++i)
            List[i] = {USBD_ParseConfigurationDescriptorEx(Configuration, Configuration, i, alternates[i], -1, -1, -1),
                       nullptr};
        // A null InterfaceDescriptor ends the list; the builders take no separate count.
        List[3] = {nullptr, nullptr};
    }
};

// Layout of the three-interface request: 40 bytes of header, then records of
// 24, 24 + 2 x 24 and 24 + 24 bytes.
void ExpectThreeInterfaceRequest(PURB urb, const SelectedInterfaces& s)
{
    auto* base = reinterpret_cast<UCHAR*>(urb);
    // 40 + 24 + 72 + 48 = 184.
    EXPECT_EQ(urb->UrbHeader.Length, 184);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, s.Configuration);
    const struct {
        size_t Offset;
        USHORT Length;
        UCHAR Number, Alternate;
        ULONG Pipes;
    } expected[] = {{40, 24, 0, 0, 0}, {64, 72, 1, 1, 2}, {136, 48, 2, 1, 1}};
    // Each record starts where the previous one ends: 40 + 24 = 64, then 64 + 72 = 136. A wrong
    // Length would therefore also misplace the records behind it.
    for (int i = 0; i < 3; ++i) {
        const auto& e = expected[i];
        PUSBD_INTERFACE_INFORMATION info = s.List[i].Interface;
        // Fatal because info is dereferenced next and may be null. It leaves only this helper; the
        // calling test goes on.
        ASSERT_EQ(reinterpret_cast<UCHAR*>(info), base + e.Offset) << i;
        EXPECT_EQ(info->Length, e.Length) << i;
        EXPECT_EQ(info->InterfaceNumber, e.Number) << i;
        EXPECT_EQ(info->AlternateSetting, e.Alternate) << i;
        EXPECT_EQ(info->NumberOfPipes, e.Pipes) << i;
        for (ULONG p = 0; p < e.Pipes; ++p) {
            // The builder presets the transfer size and leaves the handle null, since pipe handles
            // exist only once the stack has completed the request.
            EXPECT_EQ(info->Pipes[p].MaximumTransferSize, 4096u);
            EXPECT_EQ(info->Pipes[p].PipeHandle, nullptr);
        }
    }
    EXPECT_EQ(s.List[3].Interface, nullptr);
}

using UsbdConfigurationTest = UsbdTest;

TEST_F(UsbdConfigurationTest, CreateConfigurationRequestExSizesAndPointsIntoTheUrb)
{
    SelectedInterfaces s;
    // Checks the parser's result for the last interface first, so that a parser fault is not
    // mistaken for one in the builder.
    ASSERT_NE(s.List[2].InterfaceDescriptor, nullptr);
    PURB urb = USBD_CreateConfigurationRequestEx(s.Configuration, s.List);
    ASSERT_NE(urb, nullptr);
    ExpectThreeInterfaceRequest(urb, s);
    EXPECT_EQ(pool::LiveBytes(usbd::ConfigurationRequestTag), 184u);
    EXPECT_FALSE(usbd::FindLibraryUrb(urb, nullptr)) << "a plain pool URB, freed by the caller";
    // Tag 0 is what plain ExFreePool passes. The library does not know this URB, so USBD_UrbFree
    // would bug check on it, as the death test below shows.
    ExFreePoolWithTag(urb, 0);
}

TEST_F(UsbdConfigurationTest, CreateConfigurationRequestExRefusals)
{
    SelectedInterfaces s;
    USBD_INTERFACE_LIST_ENTRY empty[1] = {{nullptr, nullptr}};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(s.Configuration, empty), nullptr);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(s.Configuration, nullptr), nullptr);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(nullptr, s.List), nullptr);

    // This function has no status to return, so a pool failure looks the same to the caller as a
    // bad argument: null.
    pool::FailTag(usbd::ConfigurationRequestTag);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(s.Configuration, s.List), nullptr);
    pool::ClearFaults();

    // A device may claim 255 endpoints per interface: 24 + 255 x 24 = 6144
    // bytes each. Ten fit a 16-bit Length (40 + 61440), eleven do not.
    USB_INTERFACE_DESCRIPTOR wide = {9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 255, 1, 2, 0, 0};
    // Twelve zeroed entries leave a null terminator even after eleven have been filled in.
    USBD_INTERFACE_LIST_ENTRY many[12] = {};
    for (int i = 0; i < 10; ++i)
        many[i].InterfaceDescriptor = &wide;
    PURB urb = USBD_CreateConfigurationRequestEx(s.Configuration, many);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbHeader.Length, 61480);
    ExFreePoolWithTag(urb, 0);
    // The eleventh record brings the size to 40 + 67584 = 67624. Cut to 16 bits that would read
    // 2088, a Length far smaller than the data, so the request must be refused.
    many[10].InterfaceDescriptor = &wide;
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(s.Configuration, many), nullptr);
}

TEST_F(UsbdConfigurationTest, SelectUrbsFromTheHandle)
{
    USBD_HANDLE h = Open();
    SelectedInterfaces s;
    PURB urb = nullptr;
    ASSERT_EQ(USBD_SelectConfigUrbAllocateAndBuild(h, s.Configuration, s.List, &urb), STATUS_SUCCESS);
    ExpectThreeInterfaceRequest(urb, s);
    usbd::LibraryUrb info{};
    // Unlike the plain request above, this URB is registered to the handle and must go back
    // through USBD_UrbFree.
    ASSERT_TRUE(usbd::FindLibraryUrb(urb, &info));
    EXPECT_EQ(info.AllocatedBytes, 184u);
    USBD_UrbFree(h, urb);

    // Unconfigure: no descriptor, no interfaces.
    ASSERT_EQ(USBD_SelectConfigUrbAllocateAndBuild(h, nullptr, nullptr, &urb), STATUS_SUCCESS);
    // 88 is the 40-byte header plus one interface record with a single pipe, 24 + 24, although no
    // interface is described.
    EXPECT_EQ(urb->UrbHeader.Length, 88);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, nullptr);
    USBD_UrbFree(h, urb);
    USBD_INTERFACE_LIST_ENTRY empty[1] = {{nullptr, nullptr}};
    // An empty list is an error once a configuration descriptor is given; only the null descriptor
    // above means unconfigure.
    EXPECT_EQ(USBD_SelectConfigUrbAllocateAndBuild(h, s.Configuration, empty, &urb), STATUS_INVALID_PARAMETER);

    // Select interface 1, alternate 1: 56 + 2 x 24 bytes, Interface.Length 24 + 2 x 24.
    auto configurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(&FdoStorage);
    USBD_INTERFACE_LIST_ENTRY entry = {s.List[1].InterfaceDescriptor, nullptr};
    ASSERT_EQ(USBD_SelectInterfaceUrbAllocateAndBuild(h, configurationHandle, &entry, &urb), STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbHeader.Length, 104);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_INTERFACE);
    EXPECT_EQ(urb->UrbSelectInterface.ConfigurationHandle, configurationHandle);
    // The record is part of the URB, so entry.Interface dangles once the URB is freed and is not
    // read after that.
    EXPECT_EQ(entry.Interface, &urb->UrbSelectInterface.Interface);
    // The URB length less the 32 bytes before the record: 104 - 32 = 72.
    EXPECT_EQ(entry.Interface->Length, 72);
    EXPECT_EQ(entry.Interface->InterfaceNumber, 1);
    EXPECT_EQ(entry.Interface->AlternateSetting, 1);
    EXPECT_EQ(entry.Interface->NumberOfPipes, 2u);
    USBD_UrbFree(h, urb);

    pool::FailTag(ClientTag);
    EXPECT_EQ(USBD_SelectInterfaceUrbAllocateAndBuild(h, configurationHandle, &entry, &urb),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(urb, nullptr);
    pool::ClearFaults();
    USBD_CloseHandle(h);
}

// The builder macro computes Interface.Length from the URB size as the
// platform does: what follows the header and the configuration handle.
TEST(UsbBuildSelectInterfaceRequest, InterfaceLengthFollowsTheUrbSize)
{
    alignas(8) UCHAR storage[sizeof(URB)] = {};
    auto* urb = reinterpret_cast<PURB>(storage);
    // For 3 pipes the URB size is 56 + 3 x 24 = 128, and 128 - 32 = 96 = 24 + 3 x 24 is the
    // record's length.
    UsbBuildSelectInterfaceRequest(urb, GET_SELECT_INTERFACE_REQUEST_SIZE(3), nullptr, 2, 1);
    EXPECT_EQ(urb->UrbHeader.Length, 128);
    EXPECT_EQ(urb->UrbSelectInterface.Interface.Length, 96);
    EXPECT_EQ(urb->UrbSelectInterface.Interface.Length, GET_USBD_INTERFACE_SIZE(3));
}

// The expected values are the least length each function needs, without interfaces or pipes for
// the select requests. The packet count is capped at 0x10000, so a count of 0xFFFFFFFF cannot wrap
// to a small length. Reserved and unknown functions give 0.
TEST(UsbdRequiredUrbLength, FixedAndPacketSizedFunctions)
{
    alignas(8) UCHAR storage[sizeof(URB)] = {};
    auto* urb = reinterpret_cast<PURB>(storage);
    const struct {
        USHORT Function;
        ULONG Packets;
        ULONG Expected;
    } cases[] = {
        {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 0, 136},
        {URB_FUNCTION_VENDOR_INTERFACE, 0, 136},
        {URB_FUNCTION_CLASS_OTHER, 0, 136},
        {URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0, 128},
        {URB_FUNCTION_ABORT_PIPE, 0, 40},
        {URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, 0, 40},
        {URB_FUNCTION_SELECT_INTERFACE, 0, 56},
        {URB_FUNCTION_SELECT_CONFIGURATION, 0, 40},
        {URB_FUNCTION_GET_CURRENT_FRAME_NUMBER, 0, 32},
        {URB_FUNCTION_ISOCH_TRANSFER, 8, 236},
        {URB_FUNCTION_ISOCH_TRANSFER, 0xFFFFFFFF, 140 + 0x10000 * 12},
        {URB_FUNCTION_RESERVED_0X0016, 0, 0},
        {0x7777, 0, 0},
    };
    for (const auto& c : cases) {
        urb->UrbHeader.Function = c.Function;
        // Set in every row, because the storage is reused and a count from an earlier row would
        // otherwise remain. The field shares the union with the other requests.
        urb->UrbIsochronousTransfer.NumberOfPackets = c.Packets;
        EXPECT_EQ(usbd::RequiredUrbLength(urb), c.Expected) << usbd::UrbFunctionName(c.Function) << c.Function;
    }
    EXPECT_STREQ(usbd::UrbFunctionName(URB_FUNCTION_ISOCH_TRANSFER), "URB_FUNCTION_ISOCH_TRANSFER");
}

// Misuse the stack would crash on is a bug check here.
using UsbdDeathTest = UsbdTest;

// Each EXPECT_DEATH statement runs in a child process, so what it closes, frees or overwrites
// stays intact in the parent. The parent therefore still owns both handles and both URBs and frees
// them itself.
TEST_F(UsbdDeathTest, MisusedUrbsAndHandlesBugCheck)
{
    // In this style the child starts the test program afresh and runs this test again up to the
    // death statement, so the setup above that statement is repeated there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    USBD_HANDLE h = Open();
    USBD_HANDLE other = Open();
    PURB urb = nullptr;
    ASSERT_EQ(USBD_IsochUrbAllocate(h, 8, &urb), STATUS_SUCCESS);

    EXPECT_DEATH(USBD_CloseHandle(h), "1 URBs still allocated");
    EXPECT_DEATH(USBD_UrbFree(other, urb), "allocated on handle");
    EXPECT_DEATH(
        {
            USBD_UrbFree(h, urb);
            USBD_UrbFree(h, urb);
        },
        "no live URB");
    EXPECT_DEATH(
        {
            reinterpret_cast<UCHAR*>(urb)[-3] = 0;
            USBD_UrbFree(h, urb);
        },
        "in front of it were overwritten");
    SelectedInterfaces s;
    PURB plain = USBD_CreateConfigurationRequestEx(s.Configuration, s.List);
    ASSERT_NE(plain, nullptr);
    // The URB is sound pool memory, but it was never registered to a handle, so it gets the same
    // message as a second free.
    EXPECT_DEATH(USBD_UrbFree(h, plain), "no live URB");
    ExFreePoolWithTag(plain, 0);

    // The URB goes first, because closing a handle with a live URB is itself a bug check.
    USBD_UrbFree(h, urb);
    USBD_CloseHandle(h);
    USBD_CloseHandle(other);
    EXPECT_DEATH(USBD_CloseHandle(h), "not a live client handle");
}

// Opening and closing a handle is refused at DISPATCH_LEVEL, which is IRQL 2, while allocating and
// freeing URBs must work there.
TEST_F(UsbdDeathTest, HandleCallsAtDispatchLevelBugCheck)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            USBD_HANDLE h = nullptr;
            USBD_CreateHandle(Pdo, Fdo, USBD_CLIENT_CONTRACT_VERSION_602, ClientTag, &h);
        },
        "USBD_CreateHandle called at IRQL 2");
    USBD_HANDLE h = Open();
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            USBD_CloseHandle(h);
        },
        "USBD_CloseHandle called at IRQL 2");
    // URBs are allocated and freed in completion routines.
    KIRQL old;
    // This time the level is raised in the test process itself, so it must be lowered again before
    // USBD_CloseHandle, which would bug check.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    PURB urb = nullptr;
    // Non-fatal on purpose of order: a fatal assertion would return from the test with the IRQL
    // still raised, and TearDown would run at that level.
    EXPECT_EQ(USBD_IsochUrbAllocate(h, 8, &urb), STATUS_SUCCESS);
    USBD_UrbFree(h, urb);
    KeLowerIrql(old);
    USBD_CloseHandle(h);
}

}  // namespace
