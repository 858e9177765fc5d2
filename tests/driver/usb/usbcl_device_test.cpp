// CUSBCL against a simulated device on the machine's USB bus: the descriptor
// reads at start and the replies a device may get wrong, control requests,
// the IRP pool, configuration and alternate settings, string descriptors and
// the host controller query.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ex/pool.h"
#include "io/iomgr.h"
#include "sim/usb/attach.h"
#include "sim/usb/descriptors.h"
#include "sim/usb/device.h"
#include "sim/usb/profile.h"
#include "sim/usb/profiles/profiles.h"
#include "support/machine_fixture.h"
#include "usb/bus.h"
#include "usb/usbcl.h"
#include "usb/usbd_internal.h"

namespace {

using sim::usb::Bytes;
using sim::usb::FaultAction;
using sim::usb::RequestFault;

constexpr ULONG UsbdHandleTag = 0x69746661;
constexpr UCHAR GetDescriptorRequest = 6;

class TestUsbcl : public CUSBCL {
public:
    NTSTATUS OnTransferComplete(NTSTATUS status, URB*, UsbTransfer*) override { return status; }
};

size_t FreeIrps(CUSBCL& cl)
{
    size_t n = 0;
    for (PLIST_ENTRY e = cl.IrpFreeList.Flink; e != &cl.IrpFreeList; e = e->Flink)
        n++;
    return n;
}

sim::usb::Profile BaseProfile()
{
    return *sim::usb::FindProfile("generic-uac2-hs");
}

struct Read {
    USHORT wValue;
    USHORT wIndex;
    USHORT wLength;
    bool operator==(const Read&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Read& r)
{
    return os << std::hex << "{" << r.wValue << ", " << r.wIndex << ", " << std::dec << r.wLength << "}";
}

class UsbclDeviceTest : public MachineTest {
protected:
    void TearDown() override
    {
        pool::ClearFaults();
        io::FailNthIrpAllocation(0);
        delete Cl;
        Cl = nullptr;
        Usb.reset();
        Device.reset();
        if (Fdo)
            IoDeleteDevice(Fdo);
        Fdo = nullptr;
        if (Driver)
            io::DeleteDriver(Driver);
        Driver = nullptr;
        MachineTest::TearDown();
    }

    // The device on the bus without a function driver, and an object of the
    // test's own standing for the function driver's device.
    void Plug(const sim::usb::Profile& profile, usbbus::HostController* controller = nullptr)
    {
        Device = std::make_unique<sim::usb::Device>(profile);
        sim::usb::AttachOptions options;
        options.controller = controller;
        ASSERT_EQ(STATUS_SUCCESS, sim::usb::Attachment::Plug(*Device, options, &Usb));
        ASSERT_EQ(STATUS_SUCCESS, io::CreateDriver(u"\\Driver\\usbcltest", InitDriver, &Driver));
        ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(Driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &Fdo));
        Device->ClearLog();
        Cl = new (POOL_FLAG_NON_PAGED, UsbAudioPoolTag) TestUsbcl;
    }
    NTSTATUS Start(ULONG irps = 16) { return Cl->Start(Usb->Pdo(), Fdo, irps); }

    // Start, then configuration with alternate setting 0 of every interface.
    void StartAndConfigure()
    {
        ASSERT_EQ(STATUS_SUCCESS, Start());
        LONG count = 0;
        USBD_INTERFACE_LIST_ENTRY* list = Cl->CreateInterfaceList(&count);
        ASSERT_NE(nullptr, list);
        ASSERT_EQ(STATUS_SUCCESS, Cl->ConfigurationRequest(list, count));
        ExFreePoolWithTag(list, 0);
    }

    std::vector<Read> DescriptorReads() const
    {
        std::vector<Read> reads;
        for (const sim::usb::RequestLogEntry& e : Device->Log())
            if (e.setup.bRequest == GetDescriptorRequest && e.setup.bmRequestType == 0x80)
                reads.push_back({e.setup.wValue, e.setup.wIndex, e.setup.wLength});
        return reads;
    }

    static NTSTATUS InitDriver(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

    std::unique_ptr<sim::usb::Device> Device;
    std::unique_ptr<sim::usb::Attachment> Usb;
    PDRIVER_OBJECT Driver = nullptr;
    PDEVICE_OBJECT Fdo = nullptr;
    TestUsbcl* Cl = nullptr;
};

RequestFault DescriptorFault(USHORT wValue, FaultAction action, uint32_t times = 1)
{
    RequestFault f;
    f.match.bRequest = GetDescriptorRequest;
    f.match.wValue = wValue;
    f.action = action;
    f.times = times;
    return f;
}

TEST_F(UsbclDeviceTest, StartReadsDescriptorsInOrderAndRefusesMalformedReplies)
{
    const sim::usb::Profile base = BaseProfile();
    const USHORT total = static_cast<USHORT>(base.configuration.size());

    struct Row {
        const char* What;
        std::vector<uint16_t> LangIds;
        std::vector<RequestFault> Faults;
        NTSTATUS Expected;
        bool KeepsConfiguration;
        std::vector<Read> Reads;
    };
    RequestFault shortConfiguration = DescriptorFault(0x0200, FaultAction::ShortReply, 2);
    shortConfiguration.replyLimit = total - 1;   // the 9-byte header read is not cut
    RequestFault tinyTotal = DescriptorFault(0x0200, FaultAction::ReplaceReply);
    tinyTotal.reply = {9, 2, 5, 0, 1, 1, 0, 0xC0, 0};   // wTotalLength 5
    // The header claims 10 bytes fewer than the copy that follows says.
    RequestFault changedTotal = DescriptorFault(0x0200, FaultAction::ReplaceReply);
    changedTotal.reply = Bytes(base.configuration.begin(), base.configuration.begin() + 9);
    changedTotal.reply[2] = static_cast<uint8_t>(total - 10);
    changedTotal.reply[3] = static_cast<uint8_t>((total - 10) >> 8);
    RequestFault stall0 = DescriptorFault(0x0300, FaultAction::Stall);
    RequestFault short0 = DescriptorFault(0x0300, FaultAction::ShortReply);
    short0.replyLimit = 2;
    RequestFault empty0 = DescriptorFault(0x0300, FaultAction::ReplaceReply);
    empty0.reply = {0, 3, 0x09, 0x04};
    // The first read promises one LANGID, the second brings three.
    RequestFault grown0 = DescriptorFault(0x0300, FaultAction::ReplaceReply);
    grown0.reply = {4, 3, 0x09, 0x04};
    RequestFault shortDevice = DescriptorFault(0x0100, FaultAction::ShortReply);
    shortDevice.replyLimit = 8;

    const std::vector<uint16_t> three = {0x0409, 0x0407, 0x040C};
    const Read dev{0x0100, 0, 18}, header{0x0200, 0, 9}, whole{0x0200, 0, total}, probe0{0x0300, 0, 4};
    const Row rows[] = {
        {"three LANGIDs", three, {}, STATUS_SUCCESS, true, {dev, header, whole, probe0, {0x0300, 0, 8}}},
        {"device descriptor short", three, {shortDevice}, STATUS_NOT_SUPPORTED, false, {dev}},
        {"configuration short", three, {shortConfiguration}, STATUS_NOT_SUPPORTED, false, {dev, header, whole}},
        {"wTotalLength below a header", three, {tinyTotal}, STATUS_NOT_SUPPORTED, false, {dev, header}},
        {"wTotalLength changed", three, {changedTotal}, STATUS_NOT_SUPPORTED, false,
         {dev, header, {0x0200, 0, static_cast<USHORT>(total - 10)}}},
        // A good configuration stays until the destructor.
        // Strings are optional: a device that stalls the LANGID request starts without them.
        {"string 0 stalled", three, {stall0}, STATUS_SUCCESS, true, {dev, header, whole, probe0}},
        {"string 0 short", three, {short0}, STATUS_NOT_SUPPORTED, true, {dev, header, whole, probe0}},
        {"string 0 with bLength 0", three, {empty0}, STATUS_NOT_SUPPORTED, true, {dev, header, whole, probe0}},
        {"LANGIDs grew between the reads", three, {grown0}, STATUS_SUCCESS, true,
         {dev, header, whole, probe0, {0x0300, 0, 4}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        sim::usb::Profile profile = base;
        profile.strings.langIds = row.LangIds;
        Plug(profile);
        for (const RequestFault& f : row.Faults)
            Device->AddFault(f);
        SIZE_T handles = usbd::GetCounters().LiveHandles;

        EXPECT_EQ(row.Expected, Start());
        EXPECT_EQ(row.Reads, DescriptorReads());
        EXPECT_EQ(row.KeepsConfiguration, Cl->ConfigurationDescriptor != nullptr);
        if (NT_SUCCESS(row.Expected)) {
            EXPECT_EQ(handles + 1, usbd::GetCounters().LiveHandles);
        } else {
            // The client handle is closed.
            EXPECT_EQ(nullptr, Cl->UsbdHandle);
            EXPECT_EQ(handles, usbd::GetCounters().LiveHandles);
        }
        if (row.What == std::string("LANGIDs grew between the reads")) {
            // Only the LANGID the 4-byte block holds is read.
            EXPECT_TRUE(Cl->IsLanguageSupported(0x0409));
            EXPECT_FALSE(Cl->IsLanguageSupported(0x0407));
            // Behind the block lie the pool's guard bytes (0xFD): a walk
            // bounded by the stored bLength would find them as a LANGID.
            EXPECT_FALSE(Cl->IsLanguageSupported(0xFDFD));
        }
        if (row.What == std::string("string 0 stalled")) {
            EXPECT_FALSE(Cl->IsLanguageSupported(0));
            CUSBStringDescriptor serial;
            EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, Cl->GetStringDescriptor(3, serial, 0));
            EXPECT_EQ(nullptr, serial.Buffer);
        }
        if (row.What == std::string("three LANGIDs")) {
            for (uint16_t id : three)
                EXPECT_TRUE(Cl->IsLanguageSupported(id));
        }
        TearDown();
        MachineTest::SetUp();
    }
}

TEST_F(UsbclDeviceTest, StartFailsCleanlyWhereverThePoolRunsOut)
{
    // How many allocations a whole start makes, at most.
    Plug(BaseProfile());
    uint64_t first = pool::NextSequence();
    ASSERT_EQ(STATUS_SUCCESS, Start());
    uint64_t allocations = pool::NextSequence() - first;
    TearDown();
    MachineTest::SetUp();

    // Each of them failing in turn. A missing pool IRP only makes the pool
    // smaller; every other one fails the start, which then leaves no handle
    // open and nothing behind once the object is gone.
    int failedStarts = 0;
    for (uint64_t n = 1; n <= allocations; ++n) {
        SCOPED_TRACE(n);
        Plug(BaseProfile());
        SIZE_T handles = usbd::GetCounters().LiveHandles;
        uint64_t mark = pool::NextSequence();
        pool::FailNthAllocation(n);
        NTSTATUS status = Start();
        pool::ClearFaults();
        if (!NT_SUCCESS(status)) {
            failedStarts++;
            EXPECT_EQ(nullptr, Cl->UsbdHandle);
            EXPECT_EQ(handles, usbd::GetCounters().LiveHandles);
        }
        delete Cl;
        Cl = nullptr;
        for (const pool::BlockInfo& b : pool::LiveBlocksSince(mark)) {
            EXPECT_NE(UsbAudioPoolTag, b.Tag) << b.Size;
            EXPECT_NE(UsbdHandleTag, b.Tag) << b.Size;
        }
        TearDown();
        MachineTest::SetUp();
    }
    EXPECT_GT(failedStarts, 3);
}

TEST_F(UsbclDeviceTest, IrpPoolStartsFullAndGrowsToTheMostInFlight)
{
    struct Row {
        ULONG IrpCount;
        size_t Expected;
    };
    for (const Row& row : {Row{0, 10}, Row{16, 16}}) {
        Plug(BaseProfile());
        ASSERT_EQ(STATUS_SUCCESS, Start(row.IrpCount));
        EXPECT_EQ(row.Expected, FreeIrps(*Cl)) << row.IrpCount;
        TearDown();
        MachineTest::SetUp();
    }

    // Twenty transfers at once from a pool of 16: 20 IRPs once they are back.
    Plug(BaseProfile());
    StartAndConfigure();
    ASSERT_EQ(STATUS_SUCCESS, Cl->SelectAlternate(2, 1));
    USBD_PIPE_INFORMATION* pipe = Cl->FindPipe(0x82);
    ASSERT_NE(nullptr, pipe);
    struct Done {
        KEVENT All;
        LONG Left = 20;
    } done;
    KeInitializeEvent(&done.All, NotificationEvent, FALSE);
    std::vector<std::vector<UCHAR>> buffers(20, std::vector<UCHAR>(8 * pipe->MaximumPacketSize));
    for (auto& b : buffers) {
        ASSERT_EQ(STATUS_SUCCESS, Cl->SubmitIsochIn(
                                      pipe, b.data(), static_cast<ULONG>(b.size()),
                                      [](NTSTATUS, ULONG, ULONG, void* c, ULONG) {
                                          auto* d = static_cast<Done*>(c);
                                          if (InterlockedDecrement(&d->Left) == 0)
                                              KeSetEvent(&d->All, IO_NO_INCREMENT, FALSE);
                                      },
                                      &done));
    }
    KeWaitForSingleObject(&done.All, Executive, KernelMode, FALSE, nullptr);
    Cl->Stop();
    EXPECT_EQ(20u, FreeIrps(*Cl));
}

TEST_F(UsbclDeviceTest, BusInterfaceReferencesAreDroppedWithTheObject)
{
    Plug(BaseProfile());
    ASSERT_EQ(STATUS_SUCCESS, Start());
    EXPECT_EQ(1, Usb->Bus().BusInterfaceReferences());
    delete Cl;
    Cl = nullptr;
    EXPECT_EQ(0, Usb->Bus().BusInterfaceReferences());
}

TEST_F(UsbclDeviceTest, ControlRequestMapsTypeAndRecipientAndRefusesTheRest)
{
    Plug(BaseProfile());
    StartAndConfigure();
    struct Row {
        UCHAR RequestType;
        USHORT Length;
        bool Data;
        bool Sent;
    };
    const Row rows[] = {
        {0xA1, 4, true, true},    // class, interface, IN
        {0x21, 4, true, true},    // class, interface, OUT
        {0x22, 0, false, true},   // class, endpoint
        {0x41, 0, false, true},   // vendor, interface, OUT
        {0xC0, 2, true, true},    // vendor, device, IN
        {0xA3, 2, true, true},    // class, other
        {0x00, 0, false, false},  // standard
        {0x80, 2, true, false},
        {0x60, 0, false, false},  // reserved type
        {0x24, 0, false, false},  // recipient 4
        {0x21, 2, false, false},  // a length without data
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "requestType " << std::hex << int(row.RequestType));
        Device->ClearLog();
        UCHAR data[4] = {};
        NTSTATUS status = Cl->ControlRequest(row.RequestType, 0x01, 0x0100, 0x0001, row.Length,
                                             row.Data ? data : nullptr);
        std::vector<sim::usb::RequestLogEntry> log = Device->Log();
        if (!row.Sent) {
            EXPECT_EQ(STATUS_INVALID_PARAMETER, status);
            EXPECT_EQ(0u, Device->RequestCount());   // no traffic
            continue;
        }
        // The device may refuse what it does not know; the request reached it as asked.
        ASSERT_EQ(1u, log.size());
        EXPECT_EQ(row.RequestType, log[0].setup.bmRequestType);
        EXPECT_EQ(0x01, log[0].setup.bRequest);
        EXPECT_EQ(0x0100, log[0].setup.wValue);
        EXPECT_EQ(0x0001, log[0].setup.wIndex);
        EXPECT_EQ(row.Length, log[0].setup.wLength);
    }
}

TEST_F(UsbclDeviceTest, SelectAlternateReplacesThePipesFindPipeReturns)
{
    Plug(BaseProfile());
    StartAndConfigure();
    EXPECT_EQ(nullptr, Cl->FindPipe(0x82));   // alternate 0 has no endpoint

    ASSERT_EQ(STATUS_SUCCESS, Cl->SelectAlternate(2, 1));
    USBD_PIPE_INFORMATION* first = Cl->FindPipe(0x82);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(UsbdPipeTypeIsochronous, first->PipeType);
    USBD_PIPE_HANDLE firstHandle = first->PipeHandle;
    USHORT firstSize = first->MaximumPacketSize;

    // 32-bit samples: larger packets, a new handle. Sent also when repeated.
    ASSERT_EQ(STATUS_SUCCESS, Cl->SelectAlternate(2, 2));
    USBD_PIPE_INFORMATION* second = Cl->FindPipe(0x82);
    ASSERT_NE(nullptr, second);
    EXPECT_NE(firstHandle, second->PipeHandle);
    EXPECT_GT(second->MaximumPacketSize, firstSize);
    Device->ClearLog();
    ASSERT_EQ(STATUS_SUCCESS, Cl->SelectAlternate(2, 2));
    EXPECT_EQ(1u, Device->RequestCount());
    EXPECT_EQ(2, Device->CurrentAlternate(2));

    // Absent interface or setting: refused without traffic.
    Device->ClearLog();
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Cl->SelectAlternate(9, 0));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Cl->SelectAlternate(2, 7));
    EXPECT_EQ(0u, Device->RequestCount());

    ASSERT_EQ(STATUS_SUCCESS, Cl->SelectAlternate(2, 0));
    EXPECT_EQ(nullptr, Cl->FindPipe(0x82));
}

TEST_F(UsbclDeviceTest, FailedConfigurationLeavesNoPipesAndNoLeaks)
{
    struct Row {
        const char* What;
        bool FailTable;   // the interface table cannot be allocated
        bool BusRefuses;
        NTSTATUS Expected;
    };
    const Row rows[] = {
        {"interface table", true, false, STATUS_INSUFFICIENT_RESOURCES},
        {"bus refuses", false, true, STATUS_UNSUCCESSFUL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        Plug(BaseProfile());
        ASSERT_EQ(STATUS_SUCCESS, Start());
        LONG count = 0;
        USBD_INTERFACE_LIST_ENTRY* list = Cl->CreateInterfaceList(&count);
        ASSERT_NE(nullptr, list);
        EXPECT_EQ(3, count);
        if (row.BusRefuses) {
            usbbus::Fault fault;
            fault.Function = URB_FUNCTION_SELECT_CONFIGURATION;
            fault.Kind = usbbus::FaultKind::Stall;
            Usb->Bus().AddFault(fault);
        }
        if (row.FailTable)
            pool::FailTag(UsbAudioPoolTag);
        EXPECT_EQ(row.Expected, Cl->ConfigurationRequest(list, count));
        pool::ClearFaults();
        ExFreePoolWithTag(list, 0);

        EXPECT_EQ(nullptr, Cl->InterfaceInfo);
        EXPECT_EQ(nullptr, Cl->FindPipe(0x82));
        EXPECT_EQ(nullptr, Cl->FindPipe(0x01));
        EXPECT_EQ(STATUS_UNSUCCESSFUL, Cl->SelectAlternate(2, 1));
        // The select-configuration URB is freed on every path.
        EXPECT_EQ(0u, pool::LiveBlocks(usbd::ConfigurationRequestTag));
        TearDown();
        MachineTest::SetUp();
    }
}

// Every profile the simulation knows, malformed ones included: whatever the
// device describes, start, configuration, every alternate setting and the
// serial number run without reading outside a block, and leave nothing
// behind. A device that refuses to start is fine.
TEST_F(UsbclDeviceTest, SurvivesEveryDeviceProfile)
{
    int started = 0;
    for (const std::string& name : sim::usb::AllProfileNames()) {
        SCOPED_TRACE(name);
        Device = std::make_unique<sim::usb::Device>(*sim::usb::FindProfile(name));
        sim::usb::AttachOptions options;
        if (!NT_SUCCESS(sim::usb::Attachment::Plug(*Device, options, &Usb))) {
            Device.reset();
            continue;   // not even a hub could enumerate it
        }
        sim::usb::profiles::InstallReplyFaults(*Device);
        ASSERT_EQ(STATUS_SUCCESS, io::CreateDriver(u"\\Driver\\usbcltest", InitDriver, &Driver));
        ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(Driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &Fdo));
        uint64_t mark = pool::NextSequence();
        Cl = new (POOL_FLAG_NON_PAGED, UsbAudioPoolTag) TestUsbcl;
        if (NT_SUCCESS(Start())) {
            started++;
            LONG count = 0;
            USBD_INTERFACE_LIST_ENTRY* list = Cl->CreateInterfaceList(&count);
            if (list) {
                if (NT_SUCCESS(Cl->ConfigurationRequest(list, count))) {
                    for (LONG i = 0; i < count; ++i) {
                        UCHAR number = list[i].InterfaceDescriptor->bInterfaceNumber;
                        for (UCHAR alternate = 0; alternate < 4; ++alternate) {
                            Cl->SelectAlternate(number, alternate);
                            for (UCHAR address : {0x01, 0x02, 0x81, 0x82, 0x83})
                                Cl->FindPipe(address);
                        }
                    }
                }
                ExFreePoolWithTag(list, 0);
            }
            CUSBStringDescriptor serial;
            Cl->GetSerialNumberString(serial, 0);
            for (USHORT language : {0x0409, 0x0407})
                Cl->IsLanguageSupported(language);
        }
        delete Cl;
        Cl = nullptr;
        for (const pool::BlockInfo& b : pool::LiveBlocksSince(mark))
            EXPECT_NE(UsbAudioPoolTag, b.Tag) << b.Size;
        pool::CheckAllBlocks();
        TearDown();
        MachineTest::SetUp();
    }
    EXPECT_GT(started, 10);
}

// ---------------------------------------------------------------------------
// Strings

constexpr uint8_t SerialIndex = 3;   // iSerialNumber of the generic profiles

TEST_F(UsbclDeviceTest, StringDescriptorLengthsDecideTheHolder)
{
    struct Row {
        const char* What;
        Bytes Reply;           // the device's serial-number descriptor
        ULONG Size;            // of the holder
        std::u16string Text;
        USHORT SecondRead;     // bytes asked by the second read, 0 for none
    };
    auto descriptor = [](uint8_t bLength, std::u16string_view text) {
        Bytes d = {bLength, 3};
        for (char16_t c : text) {
            d.push_back(static_cast<uint8_t>(c));
            d.push_back(static_cast<uint8_t>(c >> 8));
        }
        d.resize(bLength);
        return d;
    };
    const Row rows[] = {
        {"22 bytes", descriptor(22, u"ABCDEFGHIJ"), 22, u"ABCDEFGHIJ", 22},
        {"odd bLength 23", descriptor(23, u"ABCDEFGHIJK"), 22, u"ABCDEFGHIJ", 22},
        {"no text", descriptor(2, u""), 0, u"", 0},
        {"bLength 3", descriptor(3, u"A"), 0, u"", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        sim::usb::Profile profile = BaseProfile();
        profile.rawDescriptors[{3, SerialIndex, 0x0409}] = row.Reply;
        Plug(profile);
        ASSERT_EQ(STATUS_SUCCESS, Start());
        Device->ClearLog();

        CUSBStringDescriptor serial;
        ASSERT_EQ(STATUS_SUCCESS, Cl->GetSerialNumberString(serial, 0));
        EXPECT_EQ(row.Size, serial.Size);
        EXPECT_EQ(row.Size ? row.Size - 2 : 0, serial.GetStringSize());
        EXPECT_EQ(row.Text.size(), serial.GetStringLength());
        if (row.Size)
            EXPECT_EQ(row.Text, std::u16string(serial.GetString(0), serial.GetStringLength()));
        else
            EXPECT_EQ(nullptr, serial.GetString(0));
        std::vector<Read> expected = {{0x0303, 0x0409, 4}};
        if (row.SecondRead)
            expected.push_back({0x0303, 0x0409, row.SecondRead});
        EXPECT_EQ(expected, DescriptorReads());
        TearDown();
        MachineTest::SetUp();
    }
}

TEST_F(UsbclDeviceTest, LanguagesAndSerialPresenceDecideWhatIsSent)
{
    sim::usb::Profile profile = BaseProfile();
    profile.strings.langIds.clear();
    profile.strings.Set(SerialIndex, u"DE-SERIAL", 0x0407);
    profile.strings.Set(SerialIndex, u"US-SERIAL", 0x0409);
    ASSERT_EQ(0x0407, profile.strings.langIds.front());
    Plug(profile);
    ASSERT_EQ(STATUS_SUCCESS, Start());

    struct Row {
        USHORT Language;
        NTSTATUS Expected;
        std::u16string Text;   // empty: nothing is sent
    };
    const Row rows[] = {
        {0, STATUS_SUCCESS, u"DE-SERIAL"},        // the device's first language
        {0x0409, STATUS_SUCCESS, u"US-SERIAL"},
        {0x0411, STATUS_INVALID_DEVICE_REQUEST, u""},   // not offered
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Language);
        Device->ClearLog();
        CUSBStringDescriptor serial;
        EXPECT_EQ(row.Expected, Cl->GetSerialNumberString(serial, row.Language));
        if (row.Text.empty()) {
            EXPECT_EQ(0u, Device->RequestCount());
            EXPECT_EQ(nullptr, serial.Buffer);
            continue;
        }
        EXPECT_EQ(row.Text, std::u16string(serial.GetString(0), serial.GetStringLength()));
        std::vector<Read> reads = DescriptorReads();
        ASSERT_EQ(2u, reads.size());
        EXPECT_EQ(row.Language ? row.Language : 0x0407, reads[0].wIndex);
    }

    // String index 0 is no string.
    Device->ClearLog();
    CUSBStringDescriptor none;
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, Cl->GetStringDescriptor(0, none, 0));
    Cl->DeviceDescriptor.iSerialNumber = 0;
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, Cl->GetSerialNumberString(none, 0));
    EXPECT_EQ(0u, Device->RequestCount());
}

TEST_F(UsbclDeviceTest, FailedSecondStringReadEmptiesTheHolder)
{
    Plug(BaseProfile());
    ASSERT_EQ(STATUS_SUCCESS, Start());
    CUSBStringDescriptor serial;
    ASSERT_EQ(STATUS_SUCCESS, Cl->GetSerialNumberString(serial, 0));
    ASSERT_NE(nullptr, serial.Buffer);

    usbbus::Fault fault;
    fault.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    fault.Nth = 2;
    fault.Kind = usbbus::FaultKind::Stall;
    Usb->Bus().AddFault(fault);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Cl->GetSerialNumberString(serial, 0));
    EXPECT_EQ(nullptr, serial.Buffer);
    EXPECT_EQ(0u, serial.Size);
}

// ---------------------------------------------------------------------------
// Host controller

class UsbclControllerTest : public UsbclDeviceTest {
protected:
    // A controller whose device name is 60 bytes long.
    usbbus::HostController* NamedController()
    {
        usbbus::ControllerOptions options;
        options.DeviceName = u"\\Device\\";
        options.DeviceName += std::u16string(30 - options.DeviceName.size(), u'N');
        options.PciVendorId = 0x1022;
        options.PciDeviceId = 0x7807;
        options.ControllerFlavor = OHCI_Generic;
        return usbbus::CreateController(options);
    }
};

TEST_F(UsbclControllerTest, ControllerNameIsReadWithAProbeThenWhole)
{
    usbbus::HostController* controller = NamedController();
    ASSERT_NE(nullptr, controller);
    ASSERT_EQ(60u, controller->Name().size() * sizeof(char16_t));
    Plug(BaseProfile(), controller);
    ASSERT_EQ(STATUS_SUCCESS, Start());

    uint64_t mark = pool::NextSequence();
    uint64_t allocations = pool::StatsForTag(UsbAudioPoolTag).Allocations;
    void* block = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, Cl->GetControllerName(&block));
    // A 6-byte probe, freed, then the 64-byte block that holds the name.
    EXPECT_EQ(allocations + 2, pool::StatsForTag(UsbAudioPoolTag).Allocations);
    std::vector<pool::BlockInfo> live = pool::LiveBlocksSince(mark);
    ASSERT_EQ(1u, live.size());
    EXPECT_EQ(64u, live[0].Size);
    auto* name = static_cast<PUSB_HUB_NAME>(block);
    EXPECT_EQ(60u, name->ActualLength);
    EXPECT_EQ(controller->Name(), std::u16string(name->HubName, 30));
    ExFreePoolWithTag(block, 0);

    USB_CONTROLLER_INFO_0 info = {};
    ASSERT_EQ(STATUS_SUCCESS, Cl->GetControllerInfo(&info));
    EXPECT_EQ(0x1022u, info.PciVendorId);
    EXPECT_EQ(0x7807u, info.PciDeviceId);
    EXPECT_EQ(OHCI_Generic, info.ControllerFlavor);
}

TEST_F(UsbclControllerTest, ControllerQueryFailuresLeaveInfoUnchangedAndReleaseEverything)
{
    Plug(BaseProfile(), NamedController());
    ASSERT_EQ(STATUS_SUCCESS, Start());

    // The first request cannot be built.
    io::FailNthIrpAllocation(1);
    USB_CONTROLLER_INFO_0 info;
    memset(&info, 0x5A, sizeof(info));
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, Cl->GetControllerInfo(&info));

    // Every IRP, then every pool allocation of the query failing in turn.
    for (int kind = 0; kind < 2; ++kind) {
        for (uint64_t n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << (kind ? "pool allocation " : "IRP ") << n);
            uint64_t mark = pool::NextSequence();
            uint64_t files = io::LiveFileObjects();
            if (kind)
                pool::FailNthAllocation(n);
            else
                io::FailNthIrpAllocation(n);
            memset(&info, 0x5A, sizeof(info));
            NTSTATUS status = Cl->GetControllerInfo(&info);
            pool::ClearFaults();
            io::FailNthIrpAllocation(0);
            EXPECT_EQ(files, io::LiveFileObjects());
            for (const pool::BlockInfo& b : pool::LiveBlocksSince(mark))
                EXPECT_NE(UsbAudioPoolTag, b.Tag) << b.Size;
            if (NT_SUCCESS(status)) {
                EXPECT_EQ(0x1022u, info.PciVendorId);
                break;
            }
            UCHAR untouched[sizeof(info)];
            memset(untouched, 0x5A, sizeof(untouched));
            EXPECT_EQ(0, memcmp(untouched, &info, sizeof(info)));
            ASSERT_LT(n, 50u);
        }
    }
}

// The longest name a device object can have (a counted string holds at most
// 0xFFFE bytes) is the longest the driver takes: read whole, into a block of
// that many bytes and the count before them.
TEST_F(UsbclControllerTest, TheLongestControllerNameIsReadWhole)
{
    usbbus::ControllerOptions options;
    options.DeviceName = u"\\Device\\";
    options.DeviceName += std::u16string(0xFFFE / sizeof(char16_t) - options.DeviceName.size(), u'L');
    usbbus::HostController* controller = usbbus::CreateController(options);
    ASSERT_NE(nullptr, controller);
    ASSERT_EQ(0xFFFEu, controller->Name().size() * sizeof(char16_t));
    Plug(BaseProfile(), controller);
    ASSERT_EQ(STATUS_SUCCESS, Start());

    uint64_t mark = pool::NextSequence();
    void* block = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, Cl->GetControllerName(&block));
    std::vector<pool::BlockInfo> live = pool::LiveBlocksSince(mark);
    ASSERT_EQ(1u, live.size());
    EXPECT_EQ(0xFFFEu + 4u, live[0].Size);
    auto* name = static_cast<PUSB_HUB_NAME>(block);
    EXPECT_EQ(0xFFFEu, name->ActualLength);
    EXPECT_EQ(controller->Name(), std::u16string(name->HubName, 0xFFFE / sizeof(char16_t)));
    ExFreePoolWithTag(block, 0);
    USB_CONTROLLER_INFO_0 info = {};
    EXPECT_EQ(STATUS_SUCCESS, Cl->GetControllerInfo(&info));
}

}  // namespace
