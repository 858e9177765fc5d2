// CUSBAudioCL start and configuration against simulated devices: what the
// parsers make of well-formed and malformed descriptor sets, endpoint
// classification and the implicit-feedback condition, the interface list of
// the configuration request, and the pipes.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/usb/audio_function.h"
#include "sim/usb/descriptor_damage.h"
#include "sim/usb/descriptor_profile.h"
#include "trace/tracelog.h"
#include "usbaudiocl_fixture.h"

namespace {

using namespace audiotest;
using sim::usb::AltSettingFormat;
using sim::usb::ConfigurationBuilder;
using sim::usb::IsoAttributes;
using sim::usb::SyncType;
using sim::usb::UacVersion;
using sim::usb::UsageType;
using sim::usb::UsbSpeed;

using AudioStartTest = AudioDeviceTest;

struct Parsed {
    NTSTATUS Status;
    int RenderInterface;    // -1: none
    int CaptureInterface;
    ULONG RenderAlternates;
    ULONG CaptureAlternates;
    UCHAR RenderData;       // endpoints of the render record's alternate setting 1
    UCHAR RenderFeedback;
    bool ImplicitMode;
    bool ImplicitCondition;
    bool FeedbackRejected;
};

Parsed ParsedState(CUSBAudioCL* cl, NTSTATUS status)
{
    Parsed p = {status, -1, -1, 0, 0, 0, 0, cl->ImplicitFeedbackMode != 0, cl->IsImplicitFeedback(),
                cl->FeedbackEndpointRejected != 0};
    if (StreamingInterface* r = cl->RenderNode) {
        p.RenderInterface = r->InterfaceNumber;
        p.RenderAlternates = r->AlternateCount;
        if (r->Alternates[1].DataEndpoint)
            p.RenderData = r->Alternates[1].DataEndpoint->bEndpointAddress;
        if (r->Alternates[1].FeedbackEndpoint)
            p.RenderFeedback = r->Alternates[1].FeedbackEndpoint->bEndpointAddress;
    }
    if (StreamingInterface* c = cl->CaptureNode) {
        p.CaptureInterface = c->InterfaceNumber;
        p.CaptureAlternates = c->AlternateCount;
    }
    return p;
}

void ExpectParsed(const Parsed& want, const Parsed& got, const std::string& what)
{
    EXPECT_EQ(want.Status, got.Status) << what;
    if (!NT_SUCCESS(want.Status))
        return;
    EXPECT_EQ(want.RenderInterface, got.RenderInterface) << what;
    EXPECT_EQ(want.CaptureInterface, got.CaptureInterface) << what;
    EXPECT_EQ(want.RenderAlternates, got.RenderAlternates) << what;
    EXPECT_EQ(want.CaptureAlternates, got.CaptureAlternates) << what;
    EXPECT_EQ(want.RenderData, got.RenderData) << what;
    EXPECT_EQ(want.RenderFeedback, got.RenderFeedback) << what;
    EXPECT_EQ(want.ImplicitMode, got.ImplicitMode) << what;
    EXPECT_EQ(want.ImplicitCondition, got.ImplicitCondition) << what;
    EXPECT_EQ(want.FeedbackRejected, got.FeedbackRejected) << what;
}

void LoadDump(const std::string& file, sim::usb::Profile* profile)
{
    std::string error;
    ASSERT_TRUE(sim::usb::ProfileFromDescriptorFile(FENLOW_TEST_DATA_DIR "/" + file, profile, &error)) << error;
}

constexpr NTSTATUS OK = STATUS_SUCCESS;
constexpr NTSTATUS NS = STATUS_NOT_SUPPORTED;

TEST_F(AudioStartTest, ParseOutcomesOfTheRegistryDevices)
{
    struct Row {
        const char* Profile;
        bool Audio20;
        Parsed Want;
    };
    const Row rows[] = {
        // 16-, 24- and 32-bit alternates, explicit feedback 0x81.
        {"fenlow-0c91", true, {OK, 1, 2, 4, 4, 0x01, 0x81, false, false, false}},
        // The capture endpoint paces render: the condition holds without the mode.
        {"fenlow-0c93", true, {OK, 1, 2, 3, 3, 0x01, 0, false, true, false}},
        // 1.0 synch endpoint found through bSynchAddress.
        {"generic-uac1-fs-async", false, {OK, 1, 2, 3, 2, 0x01, 0x81, false, false, false}},
        {"generic-uac1-fs", false, {OK, 1, 2, 3, 2, 0x01, 0, false, false, false}},
        {"generic-uac2-hs-clock-selector", true, {OK, 1, 2, 3, 3, 0x01, 0x81, false, false, false}},
        {"generic-uac1-fs-capture-only", false, {OK, -1, 1, 0, 2, 0, 0, false, false, false}},
        {"generic-uac2-hs-render-only", true, {OK, 1, -1, 3, 0, 0x01, 0x81, false, false, false}},
        // Vendor class code: found only because the quirk table names the device.
        {"quirk-3a7c-0c9e", true, {OK, 1, 2, 3, 3, 0x01, 0, false, false, false}},
        // A feedback endpoint the host cannot schedule is dropped; with a
        // common clock the capture stream paces render instead.
        {"malformed-feedback-interval-hs", true, {OK, 1, 2, 3, 3, 0x01, 0, true, true, true}},
        {"malformed-feedback-interval-fs", true, {OK, 1, 2, 3, 3, 0x01, 0, true, true, true}},
        // The header lists 1 and 3: interface 3 is the function's past the gap.
        {"malformed-interface-gap", false, {OK, 1, 3, 3, 2, 0x01, 0, false, false, false}},
        // Alternates 0, 1, 3: the count stops at the gap.
        {"malformed-alternate-gap", true, {OK, 1, 2, 2, 3, 0x01, 0x81, false, false, false}},
        // Without alternate 0 interface 1 is no streaming interface; interface
        // 2, inside the association, still is.
        {"malformed-alternate-zero-missing", true, {OK, -1, 2, 0, 3, 0, 0, false, false, false}},
        {"malformed-streaming-only-alternate-zero", true, {NS}},
        {"malformed-first-alternate-without-format", true, {NS}},
        // The endpoint search stays inside the alternate that declares too many.
        {"malformed-endpoints-missing", true, {OK, 1, 2, 3, 3, 0x01, 0x81, false, false, false}},
        // bTerminalLink must name a terminal.
        {"malformed-terminal-link-unit", true, {NS}},
        {"malformed-terminal-link-dangling", true, {NS}},
        // A terminal whose clock link names no clock fails its own Init, but
        // only the last entity's Init decides the start.
        {"malformed-csource-names-terminal", true, {OK, 1, 2, 3, 3, 0x01, 0x81, false, false, false}},
        {"malformed-csource-dangling", true, {OK, 1, 2, 3, 3, 0x01, 0x81, false, false, false}},
        {"malformed-source-names-clock", true, {OK, 1, 2, 3, 3, 0x01, 0x81, false, false, false}},
        // The class-specific block may not run past its interface.
        {"malformed-ac-total-length-long", true, {NS}},
        {"malformed-header-not-first", true, {NS}},
        // An entity that starts inside the block is taken.
        {"malformed-ac-total-length-short", true, {OK, 1, 2, 3, 3, 0x01, 0x81, false, false, false}},
        // Refused by the validator pass.
        {"malformed-blength-zero", true, {NS}},
        {"malformed-truncated-input-terminal", true, {NS}},
        {"malformed-truncated-format-type", false, {NS}},
        {"malformed-selector-pins-overrun", true, {NS}},
        // The audio function is the second Audio Control interface: the
        // first one (1.0, its own association) has only a MIDI port.
        {"generic-uac2-hs-after-midi", true, {OK, 3, 4, 3, 3, 0x01, 0x81, false, false, false}},
        {"generic-uac2-hs-readonly-selector-split", true, {OK, 1, 2, 3, 3, 0x01, 0, false, false, false}},
        // Streaming interfaces held to the release of the function that
        // takes them, not of the header before them in the bytes: a 2.0
        // FORMAT_TYPE is too short for 1.0, a 1.0 AS_GENERAL for 2.0.
        {"malformed-mixed-uac1-control-uac2-streaming", false, {NS}},
        {"malformed-mixed-uac2-control-uac1-streaming", true, {NS}},
        // The IN synch endpoint listed first: still a render interface with
        // its data endpoint and synch endpoint.
        {"edit-uac1-synch-endpoint-first", false, {OK, 1, 2, 3, 2, 0x01, 0x81, false, false, false}},
        // An asynchronous render endpoint without feedback is paced by capture.
        {"edit-render-feedback-undeclared", true, {OK, 1, 2, 3, 3, 0x01, 0, true, true, false}},
        // Settings the stack or the packet plan cannot serve keep no endpoint.
        {"edit-fs-capture-interval-4", true, {OK, 1, 2, 3, 3, 0x01, 0x81, false, false, false}},
        {"edit-hs-capture-max-packet-multiplier-3", true, {OK, 1, 2, 3, 3, 0x01, 0x81, false, false, false}},
        // The stack refuses an isochronous bInterval of 0 or beyond 16, so
        // neither setting has a data endpoint.
        {"malformed-uac1-interval-huge", false, {OK, 1, 2, 3, 2, 0, 0, false, false, false}},
        {"malformed-uac1-interval-zero", false, {OK, 1, 2, 3, 2, 0, 0, false, false, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Profile);
        uint64_t mark = pool::NextSequence();
        ASSERT_NO_FATAL_FAILURE(Plug(Named(row.Profile)));
        NTSTATUS status = Start();
        ExpectParsed(row.Want, ParsedState(Cl, status), row.Profile);
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(row.Audio20, Cl->IsAudio20() != 0);
            EXPECT_EQ(STATUS_SUCCESS, Cl->SelectConfiguration());
        }
        Unplug();
        EXPECT_TRUE(pool::LiveBlocksSince(mark).empty()) << "leak after " << row.Profile;
    }
}

// With several Audio Control interfaces the function with streaming
// interfaces is driven, and the trace says which; class requests go to it.
TEST_F(AudioStartTest, AudioControlInterfaceOfTheFunctionWithStreams)
{
    trace::Clear();
    ASSERT_NO_FATAL_FAILURE(PlugAndConfigure(Named("generic-uac2-hs-after-midi")));
    ASSERT_NE(nullptr, Cl->AudioControlInterface);
    EXPECT_EQ(2, Cl->AudioControlInterface->bInterfaceNumber);
    EXPECT_TRUE(Cl->IsAudio20());
    EXPECT_EQ(2u, Cl->StreamingCount);
    EXPECT_TRUE(trace::Contains("Audio Control interface 2 of 2 chosen"));
    ULONG rate = 0;
    CUSBAudioClockEntity* clock = CUSBAudioCL::GetClock(Cl->RenderNode);
    ASSERT_NE(nullptr, clock);
    EXPECT_EQ(STATUS_SUCCESS, clock->GetFrequency(&rate));
    EXPECT_EQ(48000u, rate);
    auto requests = ClassRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(0x0A02, requests.back().setup.wIndex);    // clock 10 on interface 2
}

// Devices get an association's bInterfaceCount wrong: the streaming
// interfaces right after the ones it counts are still its function's, unless
// another association claims them.
TEST_F(AudioStartTest, AssociationsThatCountTooFewInterfaces)
{
    struct Row {
        const char* What;
        const char* Profile;
        std::vector<std::pair<uint8_t, uint8_t>> Associations;     // {bFirstInterface, bInterfaceCount} by index
        ULONG Control;
        ULONG Streaming;
    };
    const Row rows[] = {
        {"audio function after MIDI, counting 2 of 3", "generic-uac2-hs-after-midi", {{0, 2}, {2, 2}}, 2, 2},
        {"audio function after MIDI, counting only its control", "generic-uac2-hs-after-midi", {{0, 2}, {2, 1}}, 2,
         2},
        {"MIDI function counting only its control", "generic-uac2-hs-after-midi", {{0, 1}, {2, 3}}, 2, 2},
        {"as described", "generic-uac2-hs-after-midi", {{0, 2}, {2, 3}}, 2, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        sim::usb::Profile p = Named(row.Profile);
        size_t n = 0;
        for (size_t at = 0; at + 1 < p.configuration.size() && p.configuration[at] >= 2;
             at += p.configuration[at]) {
            if (p.configuration[at + 1] != 0x0B || n >= row.Associations.size())
                continue;
            p.configuration[at + 2] = row.Associations[n].first;
            p.configuration[at + 3] = row.Associations[n].second;
            ++n;
        }
        ASSERT_EQ(row.Associations.size(), n);
        ASSERT_NO_FATAL_FAILURE(PlugAndConfigure(p));
        ASSERT_NE(nullptr, Cl->AudioControlInterface);
        EXPECT_EQ(row.Control, Cl->AudioControlInterface->bInterfaceNumber);
        EXPECT_EQ(row.Streaming, Cl->StreamingCount);
        EXPECT_NE(nullptr, Cl->CaptureNode);
        Unplug();
    }

    // Two audio functions: the first one's association counts 2 of its 3
    // interfaces; when the second one's claims interface 2, the first keeps
    // only its render interface.
    sim::usb::Profile two;
    ASSERT_NO_FATAL_FAILURE(LoadDump("uac2-two-functions.lsusb.txt", &two));
    struct TwoRow {
        uint8_t SecondFirst, SecondCount;
        ULONG Streaming;
    };
    for (const TwoRow& row : {TwoRow{3, 3, 2}, TwoRow{2, 4, 1}}) {
        sim::usb::Profile p = two;
        std::vector<size_t> iads;
        for (size_t at = 0; at + 1 < p.configuration.size() && p.configuration[at] >= 2; at += p.configuration[at])
            if (p.configuration[at + 1] == 0x0B)
                iads.push_back(at);
        ASSERT_EQ(2u, iads.size());
        p.configuration[iads[0] + 3] = 2;
        p.configuration[iads[1] + 2] = row.SecondFirst;
        p.configuration[iads[1] + 3] = row.SecondCount;
        ASSERT_NO_FATAL_FAILURE(PlugAndConfigure(p));
        EXPECT_EQ(0, Cl->AudioControlInterface->bInterfaceNumber);
        EXPECT_EQ(row.Streaming, Cl->StreamingCount);
        Unplug();
    }
}

// A 1.0 header lists its streaming interfaces by number, so a HID interface
// may sit between them; the listed one past the gap is the function's, an
// unlisted one is not.
TEST_F(AudioStartTest, StreamingInterfacesPastAGapInTheNumbers)
{
    sim::usb::Profile base;
    ASSERT_NO_FATAL_FAILURE(LoadDump("uac1-spdif-nonpcm-alternates.lsusb.txt", &base));
    struct Row {
        const char* What;
        uint8_t SecondListed;   // baInterfaceNr(1)
        int Capture;
        ULONG Streaming;
    };
    const Row rows[] = {
        {"capture interface 3 listed after the HID interface 2", 3, 3, 2},
        {"the header lists the HID interface instead", 2, -1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        sim::usb::Profile p = base;
        size_t header = sim::usb::RequireDescriptor(p.configuration, sim::usb::DescriptorQuery::AcHeader());
        ASSERT_EQ(2, p.configuration[header + 7]);     // bInCollection
        p.configuration[header + 9] = row.SecondListed;
        ASSERT_NO_FATAL_FAILURE(PlugAndConfigure(p));
        EXPECT_EQ(row.Streaming, Cl->StreamingCount);
        ASSERT_NE(nullptr, Cl->RenderNode);
        EXPECT_EQ(1, Cl->RenderNode->InterfaceNumber);
        EXPECT_EQ(row.Capture, Cl->CaptureNode ? Cl->CaptureNode->InterfaceNumber : -1);
        if (Cl->CaptureNode)
            EXPECT_NE(nullptr, Cl->CaptureNode->Alternates[1].DataEndpoint);
        Unplug();
    }
}

// A first configuration without audio (a vendor mode): the audio function
// of a later one is read and selected; a device that counts only one
// configuration is refused.
TEST_F(AudioStartTest, AudioFunctionInALaterConfiguration)
{
    sim::usb::Profile base;
    ASSERT_NO_FATAL_FAILURE(LoadDump("uac1-second-configuration.lsusb.txt", &base));
    ASSERT_EQ(1u, base.moreConfigurations.size());
    struct Row {
        const char* What;
        uint8_t Configurations;     // bNumConfigurations
        NTSTATUS Status;
    };
    const Row rows[] = {
        {"two configurations", 2, STATUS_SUCCESS},
        {"the device counts one", 1, STATUS_NOT_SUPPORTED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        sim::usb::Profile p = base;
        p.deviceDescriptor[17] = row.Configurations;
        uint64_t mark = pool::NextSequence();
        ASSERT_NO_FATAL_FAILURE(Plug(p));
        NTSTATUS status = Start();
        EXPECT_EQ(row.Status, status);
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(2, Cl->ConfigurationDescriptor->bConfigurationValue);
            ASSERT_NE(nullptr, Cl->RenderNode);
            ASSERT_NE(nullptr, Cl->CaptureNode);
            EXPECT_EQ(STATUS_SUCCESS, Cl->SelectConfiguration());
            EXPECT_EQ(2, Device->Model().bConfigurationValue);
        }
        Unplug();
        EXPECT_TRUE(pool::LiveBlocksSince(mark).empty());
    }
}

// Whatever a registry device describes, start, configuration and every
// question and selection run to their end and leave nothing behind.
TEST_F(AudioStartTest, SurvivesEveryDeviceProfile)
{
    int started = 0;
    for (const std::string& name : sim::usb::AllProfileNames()) {
        SCOPED_TRACE(name);
        Device = std::make_unique<sim::usb::Device>(Named(name.c_str()));
        if (!NT_SUCCESS(sim::usb::Attachment::Plug(*Device, {}, &Usb))) {
            Device.reset();
            continue;   // not even a hub could enumerate it
        }
        sim::usb::profiles::InstallReplyFaults(*Device);
        ASSERT_EQ(STATUS_SUCCESS, io::CreateDriver(u"\\Driver\\audiocltest", InitDriver, &Driver));
        ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(Driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &Fdo));
        uint64_t mark = pool::NextSequence();
        Cl = new (POOL_FLAG_NON_PAGED, UsbAudioPoolTag) CUSBAudioCL;
        if (NT_SUCCESS(Start())) {
            started++;
            if (NT_SUCCESS(Cl->SelectConfiguration()))
                ExerciseEverything(Cl);
        }
        delete Cl;
        Cl = nullptr;
        EXPECT_TRUE(pool::LiveBlocksSince(mark).empty());
        Unplug();
    }
    EXPECT_GT(started, 20);
}

// The pool runs dry at each allocation of start, configuration and a
// selection in turn: every outcome is a status, and the object's
// destructor frees whatever was built.
TEST_F(AudioStartTest, PoolExhaustionAtEachStep)
{
    ASSERT_NO_FATAL_FAILURE(Plug(Named("generic-uac2-hs")));
    delete Cl;
    Cl = nullptr;
    int failed = 0, succeeded = 0;
    for (uint64_t n = 1; n <= 120; ++n) {
        SCOPED_TRACE(n);
        uint64_t mark = pool::NextSequence();
        Cl = new (POOL_FLAG_NON_PAGED, UsbAudioPoolTag) CUSBAudioCL;
        ASSERT_NE(nullptr, Cl);
        pool::FailNthAllocation(n);
        NTSTATUS status = Start();
        if (NT_SUCCESS(status))
            status = Cl->SelectConfiguration();
        if (NT_SUCCESS(status))
            status = Cl->SelectStreamingFormat(0, WAVE_FORMAT_PCM, 2, 24, 48000, 1, nullptr, nullptr, nullptr);
        pool::ClearFaults();
        if (NT_SUCCESS(status))
            succeeded++;
        else
            failed++;
        delete Cl;
        Cl = nullptr;
        EXPECT_TRUE(pool::LiveBlocksSince(mark).empty());
    }
    EXPECT_GT(failed, 10);
    EXPECT_GT(succeeded, 0);    // past the last allocation
}

// ---------------------------------------------------------------------------
// Hand-built devices: one streaming interface or two, endpoints as a test
// needs them.

// 1.0 full speed: IT 1 -> OT 3 render on interface 1, with the given
// endpoints in alternate setting 1.
Bytes Uac1RenderWith(const std::vector<sim::usb::EndpointFields>& endpoints)
{
    ConfigurationBuilder b(UacVersion::Uac1, UsbSpeed::Full);
    b.AcInterface(0);
    b.InputTerminal({.bTerminalID = 1, .wTerminalType = sim::usb::TerminalType::UsbStreaming});
    b.OutputTerminal({.bTerminalID = 3, .wTerminalType = sim::usb::TerminalType::Speaker, .bSourceID = 1});
    b.AsInterface(1, 0);
    b.AsInterface(1, 1);
    b.AsGeneral({.bTerminalLink = 1});
    b.FormatTypeI({.bNrChannels = 2, .bSubslotSize = 2, .bBitResolution = 16, .tSamFreq = {48000}});
    for (const sim::usb::EndpointFields& e : endpoints)
        b.Endpoint(e);
    return b.Build();
}

TEST_F(AudioStartTest, Uac1EndpointClassification)
{
    const uint8_t asyncData = IsoAttributes(SyncType::Async, UsageType::Data);
    const uint8_t synch = IsoAttributes(SyncType::None, UsageType::Data);
    const uint8_t feedback = IsoAttributes(SyncType::None, UsageType::Feedback);
    struct Row {
        const char* What;
        std::vector<sim::usb::EndpointFields> Endpoints;
        UCHAR Data;
        UCHAR Feedback;
        bool Rejected;
    };
    const Row rows[] = {
        {"data then synch", {{0x01, asyncData, 200, 1, 0, 0x81}, {0x81, synch, 3, 1, 2, 0}}, 0x01, 0x81, false},
        // The first endpoint carries feedback: the second is the data endpoint.
        {"feedback first", {{0x81, feedback, 3, 1, 2, 0}, {0x01, asyncData, 200, 1, 0, 0x81}}, 0x01, 0x81, false},
        // 7 bytes have no bSynchAddress: no synch endpoint.
        {"7-byte data endpoint", {{0x01, asyncData, 200, 1, 0, 0x81, 7}, {0x81, synch, 3, 1, 2, 0}}, 0x01, 0, false},
        // The synch endpoint must be the one named, and of synchronisation type none.
        {"other address", {{0x01, asyncData, 200, 1, 0, 0x82}, {0x81, synch, 3, 1, 2, 0}}, 0x01, 0, false},
        {"synch with a sync type", {{0x01, asyncData, 200, 1, 0, 0x81}, {0x81, asyncData, 3, 1, 2, 0}},
         0x01, 0, false},
        // A feedback endpoint beyond full speed's 15 is rejected.
        {"feedback interval 16", {{0x01, asyncData, 200, 1, 0, 0x81}, {0x81, feedback, 3, 16, 2, 0}}, 0x01, 0,
         true},
        // A data endpoint gets the same interval check: the next one is taken.
        {"data interval 16", {{0x02, asyncData, 200, 16, 0, 0}, {0x01, asyncData, 200, 1, 0, 0}}, 0x01, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        ASSERT_NO_FATAL_FAILURE(Plug(MakeProfile(Uac1RenderWith(row.Endpoints), UsbSpeed::Full)));
        ASSERT_EQ(STATUS_SUCCESS, Start());
        ASSERT_NE(nullptr, Cl->StreamingInterfaces);
        const AlternateSetting& alt = Cl->StreamingInterfaces->Alternates[1];
        EXPECT_EQ(row.Data, alt.DataEndpoint ? alt.DataEndpoint->bEndpointAddress : 0);
        EXPECT_EQ(row.Feedback, alt.FeedbackEndpoint ? alt.FeedbackEndpoint->bEndpointAddress : 0);
        EXPECT_EQ(row.Rejected, Cl->FeedbackEndpointRejected != 0);
        Unplug();
    }
}

// 2.0 high speed, render on interface 1 and capture on interface 2, each
// with its own clock when the clocks are separate.
struct Uac2Layout {
    std::vector<sim::usb::EndpointFields> RenderEndpoints;
    bool SeparateClocks = false;
    bool Capture = true;
    std::optional<uint8_t> RenderAlt1Endpoints;     // bNumEndpoints as declared
};

Bytes Uac2Device(const Uac2Layout& l)
{
    ConfigurationBuilder b(UacVersion::Uac2, UsbSpeed::High);
    b.AcInterface(0);
    b.ClockSource({.bClockID = 10});
    b.ClockSource({.bClockID = 11});
    b.InputTerminal({.bTerminalID = 1, .wTerminalType = sim::usb::TerminalType::UsbStreaming, .bCSourceID = 10});
    b.OutputTerminal({.bTerminalID = 3, .wTerminalType = sim::usb::TerminalType::Speaker, .bSourceID = 1,
                      .bCSourceID = 10});
    uint8_t captureClock = l.SeparateClocks ? 11 : 10;
    b.InputTerminal({.bTerminalID = 4, .wTerminalType = sim::usb::TerminalType::Microphone,
                     .bCSourceID = captureClock});
    b.OutputTerminal({.bTerminalID = 6, .wTerminalType = sim::usb::TerminalType::UsbStreaming, .bSourceID = 4,
                      .bCSourceID = captureClock});
    b.AsInterface(1, 0);
    for (uint8_t alternate : {1, 2}) {
        b.AsInterface(1, alternate, 0, alternate == 1 ? l.RenderAlt1Endpoints : std::nullopt);
        b.AsGeneral({.bTerminalLink = 1});
        b.FormatTypeI({.bSubslotSize = 3, .bBitResolution = 24});
        for (const sim::usb::EndpointFields& e : l.RenderEndpoints)
            b.Endpoint(e);
    }
    if (l.Capture) {
        sim::usb::AddStreamingInterface(b, {.interfaceNumber = 2, .terminalLink = 6, .alternates = {{3, 24}},
                                            .dataEndpoint = 0x82});
    }
    return b.Build();
}

TEST_F(AudioStartTest, Uac2EndpointsAndTheImplicitFeedbackDecision)
{
    const sim::usb::EndpointFields data{0x01, IsoAttributes(SyncType::Async, UsageType::Data), 200, 1};
    const sim::usb::EndpointFields goodFeedback{0x81, IsoAttributes(SyncType::None, UsageType::Feedback), 4, 4};
    const sim::usb::EndpointFields badFeedback{0x81, IsoAttributes(SyncType::None, UsageType::Feedback), 4, 5};
    const sim::usb::EndpointFields badData{0x03, IsoAttributes(SyncType::Async, UsageType::Data), 200, 5};
    struct Row {
        const char* What;
        Uac2Layout Layout;
        UCHAR Data;
        UCHAR Feedback;
        bool Rejected;
        bool ImplicitMode;
    };
    const Row rows[] = {
        {"data and feedback", {{data, goodFeedback}}, 0x01, 0x81, false, false},
        // Rejected feedback with one clock for both directions: implicit feedback.
        {"feedback bInterval 5", {{data, badFeedback}}, 0x01, 0, true, true},
        // ... but not across two clocks.
        {"feedback bInterval 5, separate clocks", {{data, badFeedback}, true}, 0x01, 0, true, false},
        // ... nor without a capture interface to take the pace from.
        {"feedback bInterval 5, render only", {{data, badFeedback}, false, false}, 0x01, 0, true, false},
        // A data endpoint the host cannot schedule is skipped for the next one.
        {"data bInterval 5 first", {{badData, data, goodFeedback}}, 0x01, 0x81, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        ASSERT_NO_FATAL_FAILURE(Plug(MakeProfile(Uac2Device(row.Layout), UsbSpeed::High)));
        ASSERT_EQ(STATUS_SUCCESS, Start());
        ASSERT_NE(nullptr, Cl->RenderNode);
        const AlternateSetting& alt = Cl->RenderNode->Alternates[1];
        EXPECT_EQ(row.Data, alt.DataEndpoint ? alt.DataEndpoint->bEndpointAddress : 0);
        EXPECT_EQ(row.Feedback, alt.FeedbackEndpoint ? alt.FeedbackEndpoint->bEndpointAddress : 0);
        EXPECT_EQ(row.Rejected, Cl->FeedbackEndpointRejected != 0);
        EXPECT_EQ(row.ImplicitMode, Cl->ImplicitFeedbackMode != 0);
        EXPECT_EQ(row.ImplicitMode, Cl->IsImplicitFeedback());
        EXPECT_EQ(!row.Layout.SeparateClocks && row.Layout.Capture, Cl->IsCommonClock());
        Unplug();
    }
}

TEST_F(AudioStartTest, EndpointSearchStaysInsideItsAlternate)
{
    // Alternate 1 declares three endpoints and carries only its data
    // endpoint; alternate 2 that follows has data and feedback. A search
    // that ran on would give alternate 1 the feedback endpoint of alternate 2.
    const sim::usb::EndpointFields data{0x01, IsoAttributes(SyncType::Async, UsageType::Data), 200, 1};
    const sim::usb::EndpointFields feedback{0x81, IsoAttributes(SyncType::None, UsageType::Feedback), 4, 4};
    Bytes bytes = Uac2Device({.RenderEndpoints = {data, feedback}, .RenderAlt1Endpoints = 3});
    // Drop alternate 1's feedback endpoint (the first 0x81).
    sim::usb::damage::RemoveDescriptor(bytes, sim::usb::RequireDescriptor(bytes, sim::usb::DescriptorQuery::Endpoint(0x81)));
    ASSERT_NO_FATAL_FAILURE(Plug(MakeProfile(bytes, UsbSpeed::High)));
    ASSERT_EQ(STATUS_SUCCESS, Start());
    const AlternateSetting* alts = Cl->RenderNode->Alternates;
    EXPECT_EQ(0x01, alts[1].DataEndpoint->bEndpointAddress);
    EXPECT_EQ(nullptr, alts[1].FeedbackEndpoint);
    ASSERT_NE(nullptr, alts[2].FeedbackEndpoint);
    EXPECT_EQ(0x81, alts[2].FeedbackEndpoint->bEndpointAddress);
}

// An alternate setting without endpoints carries no stream: whatever class
// descriptors it has, all its pointers but the interface stay null, so no
// capability or data range offers a format that no selection can reach.
TEST_F(AudioStartTest, EndpointlessAlternateKeepsNoFormat)
{
    const sim::usb::EndpointFields data{0x01, IsoAttributes(SyncType::Async, UsageType::Data), 200, 1};
    for (uint8_t declared : {0, 2}) {
        SCOPED_TRACE(testing::Message() << "alternate 2 declares " << int(declared) << " endpoints");
        ConfigurationBuilder b(UacVersion::Uac2, UsbSpeed::High);
        b.AcInterface(0);
        b.ClockSource({.bClockID = 10});
        b.InputTerminal({.bTerminalID = 1, .wTerminalType = sim::usb::TerminalType::UsbStreaming, .bCSourceID = 10});
        b.OutputTerminal({.bTerminalID = 3, .wTerminalType = sim::usb::TerminalType::Speaker, .bSourceID = 1,
                          .bCSourceID = 10});
        b.AsInterface(1, 0);
        b.AsInterface(1, 1);
        b.AsGeneral({.bTerminalLink = 1});
        b.FormatTypeI({.bSubslotSize = 3, .bBitResolution = 24});
        b.Endpoint(data);
        // Alternate 2: a 16-bit format, and no endpoint at all.
        b.AsInterface(1, 2, 0, declared);
        b.AsGeneral({.bTerminalLink = 1});
        b.FormatTypeI({.bSubslotSize = 2, .bBitResolution = 16});
        ASSERT_NO_FATAL_FAILURE(Plug(MakeProfile(b.Build(), UsbSpeed::High)));
        NTSTATUS status = Start();
        if (declared != 0) {
            // Endpoints declared but absent: the validator's to refuse, or
            // the parse keeps nothing of them either.
            if (NT_SUCCESS(status)) {
                const AlternateSetting& alt = Cl->RenderNode->Alternates[2];
                EXPECT_EQ(nullptr, alt.DataEndpoint);
                EXPECT_EQ(nullptr, alt.CsEndpoint);
            }
            Unplug();
            continue;
        }
        ASSERT_EQ(STATUS_SUCCESS, status);
        ASSERT_NE(nullptr, Cl->RenderNode);
        ASSERT_EQ(3u, Cl->RenderNode->AlternateCount);
        const AlternateSetting& alt = Cl->RenderNode->Alternates[2];
        EXPECT_NE(nullptr, alt.Interface);
        EXPECT_EQ(nullptr, alt.DataEndpoint);
        EXPECT_EQ(nullptr, alt.AsGeneral);
        EXPECT_EQ(nullptr, alt.FormatType);
        EXPECT_EQ(nullptr, alt.CsEndpoint);
        EXPECT_EQ(nullptr, alt.FeedbackEndpoint);
        // Alternate 1 keeps its format.
        EXPECT_NE(nullptr, Cl->RenderNode->Alternates[1].FormatType);
        Unplug();
    }
}

TEST_F(AudioStartTest, EntityWalkEndsWhereTheClassReleaseSays)
{
    struct Row {
        const char* What;
        UacVersion Version;
        Bytes Extra;                // a descriptor placed after the streaming terminal
        bool ExtraBeforeLast;       // before OT 3 instead of after it
        NTSTATUS Status;
        int Entities;
    };
    const Bytes unit0E{6, 0x24, 0x0E, 9, 1, 0};
    const Bytes unit09{6, 0x24, 0x09, 9, 1, 0};
    const Bytes processing{13, 0x24, 0x07, 9, 0x01, 0x00, 1, 1, 2, 0x03, 0x00, 0, 0};
    const Row rows[] = {
        // 2.0: 0x0E is no unit; what follows is not read.
        {"2.0 subtype 0x0E", UacVersion::Uac2, unit0E, true, STATUS_SUCCESS, 2},
        // 1.0: 0x09 (a 2.0 extension unit) is no 1.0 unit.
        {"1.0 subtype 0x09", UacVersion::Uac1, unit09, true, STATUS_SUCCESS, 1},
        // A 1.0 processing unit cannot be driven: as the last entity it fails the start.
        {"1.0 processing unit last", UacVersion::Uac1, processing, false, STATUS_NOT_IMPLEMENTED, 3},
        {"1.0 processing unit inside", UacVersion::Uac1, processing, true, STATUS_SUCCESS, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        bool uac2 = row.Version == UacVersion::Uac2;
        ConfigurationBuilder b(row.Version, uac2 ? UsbSpeed::High : UsbSpeed::Full);
        b.AcInterface(0);
        if (uac2)
            b.ClockSource({.bClockID = 10});
        b.InputTerminal({.bTerminalID = 1, .wTerminalType = sim::usb::TerminalType::UsbStreaming, .bCSourceID = 10});
        if (row.ExtraBeforeLast)
            b.Raw(row.Extra);
        b.OutputTerminal({.bTerminalID = 3, .wTerminalType = sim::usb::TerminalType::Speaker, .bSourceID = 1,
                          .bCSourceID = 10});
        if (!row.ExtraBeforeLast)
            b.Raw(row.Extra);
        sim::usb::AddStreamingInterface(b, {.interfaceNumber = 1, .terminalLink = 1, .alternates = {{2, 16}},
                                            .rates = {48000}});
        ASSERT_NO_FATAL_FAILURE(Plug(MakeProfile(b.Build(), uac2 ? UsbSpeed::High : UsbSpeed::Full)));
        EXPECT_EQ(row.Status, Start());
        int entities = 0;
        for (CUSBAudioEntity* e = Cl->Entities; e; e = e->Next)
            entities++;
        EXPECT_EQ(row.Entities, entities);
        Unplug();
    }
}

// ---------------------------------------------------------------------------
// Configuration

Bytes WithIds(const sim::usb::Profile& p, uint16_t vendor, uint16_t product)
{
    Bytes d = p.deviceDescriptor;
    sim::usb::damage::SetLe16(d, 8, vendor);
    sim::usb::damage::SetLe16(d, 10, product);
    return d;
}

TEST_F(AudioStartTest, InterfaceListOfEachQuirkDevice)
{
    struct Row {
        const char* Profile;
        std::optional<std::pair<uint16_t, uint16_t>> Ids;   // other IDs on the same descriptors
        NTSTATUS Status;
        std::set<int> Interfaces;
        ULONG Flags;
    };
    const std::set<int> every{0, 1, 2, 3}, audio{0, 1, 2};
    const Row rows[] = {
        {"quirk-3a7c-0c9e", {}, STATUS_SUCCESS, every, QuirkAllInterfaces | QuirkLengthPrefix},
        {"quirk-0499-1504", {}, STATUS_SUCCESS, every, QuirkAllInterfaces},
        {"quirk-0944-020a", {}, STATUS_SUCCESS, audio, QuirkExtraPacket},
        {"quirk-20b1-0002", {}, STATUS_SUCCESS, every, QuirkAllInterfaces},
        {"quirk-054c-09d5", {}, STATUS_SUCCESS, every, QuirkAllInterfaces},
        // The same descriptors under other IDs are class devices.
        {"quirk-20b1-0002", std::make_pair(0x20B1, 0x0003), STATUS_SUCCESS, audio, 0},
        {"quirk-054c-09d5", std::make_pair(0x054D, 0x09D5), STATUS_SUCCESS, audio, 0},
        // ... and a vendor-class function is nobody's audio device.
        {"quirk-3a7c-0c9e", std::make_pair(0x3A7C, 0x0C9F), STATUS_NOT_SUPPORTED, {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Profile);
        sim::usb::Profile p = Named(row.Profile);
        if (row.Ids)
            p.deviceDescriptor = WithIds(p, row.Ids->first, row.Ids->second);
        ASSERT_NO_FATAL_FAILURE(Plug(p));
        NTSTATUS status = Start();
        EXPECT_EQ(row.Status, status);
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(row.Flags, Cl->Quirk->Flags);
            EXPECT_EQ((row.Flags & QuirkExtraPacket) != 0, Cl->ExtraPacketQuirk != 0);
            ASSERT_EQ(STATUS_SUCCESS, Cl->SelectConfiguration());
            std::set<int> selected;
            for (LONG i = 0; i < Cl->InterfaceCount; ++i)
                selected.insert(Cl->InterfaceInfo[i]->InterfaceNumber);
            EXPECT_EQ(row.Interfaces, selected);
            // Every streaming interface sits in its zero-bandwidth setting, without pipes.
            for (StreamingInterface* node = Cl->StreamingInterfaces; node; node = node->Next) {
                EXPECT_EQ(0u, node->CurrentAlternate);
                EXPECT_EQ(nullptr, node->DataPipe);
                EXPECT_EQ(0, Device->CurrentAlternate(node->InterfaceNumber).value_or(0xFF));
            }
        }
        Unplug();
    }
}

TEST_F(AudioStartTest, PipesFollowTheSelectedAlternate)
{
    PlugAndConfigure(Named("generic-uac2-hs"));
    StreamingInterface* render = Cl->RenderNode;
    ASSERT_EQ(STATUS_SUCCESS, Cl->SelectAlternate(render->InterfaceNumber, 1));
    render->CurrentAlternate = 1;
    ASSERT_EQ(STATUS_SUCCESS, Cl->BindPipes());
    ASSERT_NE(nullptr, render->DataPipe);
    ASSERT_NE(nullptr, render->FeedbackPipe);
    EXPECT_EQ(0x01, render->DataPipe->EndpointAddress);
    EXPECT_EQ(0x81, render->FeedbackPipe->EndpointAddress);
    EXPECT_EQ(render->DataPipe, Cl->FindPipe(0x01));
    EXPECT_EQ(nullptr, Cl->CaptureNode->DataPipe);

    // An endpoint of the current alternate without a pipe: the record says
    // so and the others are still bound.
    render->CurrentAlternate = 0;
    ASSERT_EQ(STATUS_SUCCESS, Cl->BindPipes());
    EXPECT_EQ(nullptr, render->DataPipe);
    Cl->CaptureNode->CurrentAlternate = 1;    // not selected on the device
    render->CurrentAlternate = 1;
    EXPECT_EQ(STATUS_NOT_SUPPORTED, Cl->BindPipes());
    EXPECT_EQ(nullptr, Cl->CaptureNode->DataPipe);
    EXPECT_NE(nullptr, render->DataPipe);
}

// A setting the stack would refuse to select, or whose data endpoint is
// served less often than the packet plans send, keeps only its interface
// descriptor and AS_GENERAL: no format to offer, no endpoint to open, one
// trace line saying why. The other direction is untouched.
TEST_F(AudioStartTest, RefusedSettingsOfferNothingAndSayWhy)
{
    struct Row {
        const char* Profile;
        const char* Trace;
    };
    const Row rows[] = {
        {"edit-fs-capture-max-packet-reserved", "interface 2 alternate 1 refused: endpoint 82 (bmAttributes 0x05, "
                                                "wMaxPacketSize 0x2184, bInterval 1) has reserved bits set in "
                                                "wMaxPacketSize"},
        {"edit-hs-capture-max-packet-multiplier-3",
         "interface 2 alternate 2 refused: endpoint 82 (bmAttributes 0x05, wMaxPacketSize 0x18C8, bInterval 1) has "
         "the reserved additional transaction count 3 in wMaxPacketSize"},
        {"edit-hs-capture-interval-0", "has an isochronous bInterval outside 1 to 16"},
        {"edit-fs-capture-interval-4", "interface 2 alternate 1 refused: data endpoint 82 bInterval 4 is served every "
                                       "8 frames; the driver streams a packet at least every 1"},
        {"edit-hs-capture-interval-5", "interface 2 alternate 2 refused: data endpoint 82 bInterval 5 is served "
                                       "every 16 microframes; the driver streams a packet at least every 8"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Profile);
        trace::Clear();
        ASSERT_NO_FATAL_FAILURE(PlugAndConfigure(Named(row.Profile)));
        EXPECT_TRUE(trace::Contains(row.Trace));
        StreamingInterface* capture = Cl->CaptureNode;
        ASSERT_NE(nullptr, capture);
        ASSERT_EQ(3u, capture->AlternateCount);
        for (ULONG m = 1; m < capture->AlternateCount; ++m) {
            const AlternateSetting& alt = capture->Alternates[m];
            EXPECT_NE(nullptr, alt.AsGeneral) << m;
            EXPECT_EQ(nullptr, alt.DataEndpoint) << m;
            EXPECT_EQ(nullptr, alt.FormatType) << m;
            EXPECT_EQ(nullptr, alt.FeedbackEndpoint) << m;
        }
        ULONG channels = 0, bits = 0;
        EXPECT_EQ(STATUS_NO_MATCH, Cl->GetFormatCapabilities(1, WAVE_FORMAT_PCM, 48000, &channels, &bits));
        EXPECT_EQ(STATUS_SUCCESS, Cl->GetFormatCapabilities(0, WAVE_FORMAT_PCM, 48000, &channels, &bits));
        EXPECT_NE(nullptr, Cl->RenderNode->Alternates[1].DataEndpoint);
        Unplug();
    }
}

TEST_F(AudioStartTest, PipeIntervalsAgreeWithWhatTheBusServes)
{
    struct Row {
        bool HighSpeed;
        USBD_PIPE_TYPE Type;
        UCHAR Interval;
        UCHAR Expected;
        ULONG Served;   // (micro)frames between packets as the bus serves the endpoint; 0: never bound
    };
    const Row rows[] = {
        {true, UsbdPipeTypeIsochronous, 1, 1, 1},
        {true, UsbdPipeTypeIsochronous, 4, 4, 8},
        // Settings with these are refused at parse (the stack's rules, the
        // driver's data interval); the clamp only keeps the arithmetic defined.
        {true, UsbdPipeTypeIsochronous, 0, 1, 0},
        {true, UsbdPipeTypeIsochronous, 5, 4, 0},
        {true, UsbdPipeTypeIsochronous, 16, 4, 0},
        // Full speed keeps what the stack serves: every 2^(Interval-1) frames.
        {false, UsbdPipeTypeIsochronous, 1, 1, 1},
        {false, UsbdPipeTypeIsochronous, 4, 4, 8},
        {false, UsbdPipeTypeIsochronous, 0, 0, 0},
        {true, UsbdPipeTypeInterrupt, 9, 9, 0},
        {false, UsbdPipeTypeBulk, 0, 0, 0},
    };
    CUSBAudioCL cl;
    cl.DeviceDescriptor.bcdUSB = 0x0200;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << (row.HighSpeed ? "high" : "full") << " speed, type " << int(row.Type)
                                        << ", Interval " << int(row.Interval));
        cl.HighSpeed = row.HighSpeed;
        USBD_PIPE_INFORMATION pipe = {};
        pipe.PipeType = row.Type;
        pipe.Interval = row.Interval;
        NTSTATUS status = cl.CheckPipeInterval(&pipe);
        EXPECT_EQ(row.Expected, pipe.Interval);
        EXPECT_EQ(row.Expected == row.Interval ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL, status);
        if (row.Served)
            EXPECT_EQ(row.Served, cl.GetPacketInterval(&pipe));
    }
}

}  // namespace
