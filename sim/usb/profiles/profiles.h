// The profile makers, one per file in this folder; the registry
// (profile_registry.cpp) lists them.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "sim/usb/audio_function.h"
#include "sim/usb/profile.h"

namespace sim::usb {
class Device;
}

namespace sim::usb::profiles {

Profile Fenlow0C91();
Profile Fenlow0C92();
Profile Fenlow0C93();
Profile Fenlow0C94();
Profile GenericUac1FullSpeed();
Profile GenericUac1FullSpeedAsync();
Profile GenericUac2HighSpeed();
Profile GenericUac2HighSpeedImplicit();
Profile GenericUac2ClockSelector();
Profile GenericUac2FullSpeed();
Profile GenericUac2HighBandwidth();
Profile GenericUac1RenderOnly();
Profile GenericUac1CaptureOnly();
Profile GenericUac2RenderOnly();
Profile GenericUac2SeparateClocks();
Profile GenericUac1ContinuousRates();
Profile GenericUac2AfterMidi();
Profile GenericUac2ReadOnlySelectorSplit();
Profile GenericUac2Hs24In32();
Profile GenericUac2HsContinuous();
Profile GenericUac2ReadOnlySelector();
Profile GenericUac2Hs34Channels();
Profile GenericUac2DacDsd();
Profile GenericUac1FullSpeedImplicit();
Profile GenericUac2NoStrings();
Profile GenericUac1FullSpeedWidthByRate();

// Devices the driver knows by vendor and product ID.
Profile Quirk3A7C0C9E();
Profile Quirk04991504();
Profile Quirk0944020A();
Profile Quirk20B10002();
Profile Quirk054C09D5();

// The Fenlow family shares one layout; the models differ in these.
struct FenlowModel {
    const char* name;
    const char* description;
    uint16_t idProduct;
    const char* product;
    const char* serial;
    uint8_t captureChannels;
    std::vector<uint32_t> rates;
    bool dsd;               // 32-bit alternate settings and the stream-mode request
    bool implicitFeedback;  // otherwise an explicit feedback endpoint
};
Profile MakeFenlow(const FenlowModel& model);

// Generic class devices on the pid.codes test vendor ID.
inline constexpr uint16_t TestVendorId = 0x1209;
Profile MakeGenericUac1(bool asyncRender);
enum class Uac2Pacing { ExplicitFeedback, ImplicitFeedback, ClockSelector };
Profile MakeGenericUac2(Uac2Pacing pacing);

// ---- Class devices described in a few fields ---------------------------------
//
// The layout every such device shares (the generic devices' layout):
//   clock 10 (2.0; capture on clock 11 when the clocks are separate)
//   render:  IT 1 (USB streaming) -> FU 2 -> OT 3    AS interface 1
//   capture: IT 4                 -> FU 5 -> OT 6 (USB streaming)  next AS interface
// then the extra interfaces, numbered on from the last audio interface.

struct StreamLayout {
    uint8_t channels = 2;
    uint16_t terminalType = TerminalType::Speaker;  // the analog end: OT 3 or IT 4
    std::vector<AltSettingFormat> alternates{{2, 16}, {3, 24}};
    uint8_t dataEndpoint = 0x01;
    SyncType sync = SyncType::Async;
    UsageType usage = UsageType::Data;
    std::optional<uint8_t> feedbackEndpoint;
    uint8_t feedbackInterval = 4;  // 2.0: bInterval; 1.0: bRefresh
    // Room in wMaxPacketSize beyond one service interval at the highest
    // rate: whole frames, and bytes the device's own packet framing needs.
    uint8_t extraFrames = 1;
    uint8_t extraBytes = 0;
    std::optional<uint16_t> wMaxPacketSize;  // instead of the sizing above
    // 1.0 only.
    std::vector<uint32_t> rates;
    std::optional<SamFreqRange> continuousRates;
    bool samplingFreqControl = true;
};

enum class ExtraInterface : uint8_t {
    Hid,         // buttons: HID class, one interrupt IN endpoint
    Dfu,         // firmware update: application-specific class, no endpoints
    VendorBulk,  // vendor-specific class, a bulk OUT and a bulk IN endpoint
};

struct ClassDeviceLayout {
    const char* name = "";
    const char* description = "";
    UacVersion version = UacVersion::Uac2;
    UsbSpeed speed = UsbSpeed::High;
    uint16_t idVendor = TestVendorId;
    uint16_t idProduct = 0;
    uint16_t bcdDevice = 0x0100;
    const char16_t* manufacturer = u"";
    const char16_t* product = u"";
    const char16_t* serial = u"";
    // 2.0 devices announce their function with an interface association
    // (class 0xEF/2/1) unless deviceClass says otherwise.
    std::optional<uint8_t> deviceClass;
    std::optional<StreamLayout> render;
    std::optional<StreamLayout> capture;
    // 2.0 clocks: discrete rates, or subranges when given.
    std::vector<uint32_t> rates{44100, 48000};
    std::vector<RateSubrange> rateRanges;
    bool separateClocks = false;  // capture runs on clock 11 with captureRates
    std::vector<uint32_t> captureRates;
    std::vector<ExtraInterface> extras;
    uint8_t audioInterfaceClass = InterfaceClass::Audio;
    bool lengthPrefixedRender = false;
};

Profile MakeClassDevice(const ClassDeviceLayout& layout);

// ---- Malformed profiles ---------------------------------------------------------

// A malformed profile: a good profile and the damage done to it. The base
// is built by its maker, never looked up by name, so the registry can build
// malformed profiles while it is being filled.
struct MalformedVariant {
    const char* name;
    const char* description;
    Profile (*base)();
    void (*damage)(Profile& p);
};

// The variants by theme, one file each.
std::span<const MalformedVariant> MalformedLengthVariants();     // lengths and truncation
std::span<const MalformedVariant> MalformedLinkVariants();       // entity links and clock graphs
std::span<const MalformedVariant> MalformedInterfaceVariants();  // interfaces and alternate settings
std::span<const MalformedVariant> MalformedEndpointVariants();   // endpoint fields
std::span<const MalformedVariant> MalformedReplyVariants();      // replies that disagree with themselves
std::span<const MalformedVariant> MalformedReleaseVariants();    // 1.0 and 2.0 functions claiming one another's interfaces

std::vector<MalformedVariant> MalformedVariants();  // every theme, in registry order
Profile MakeMalformed(const MalformedVariant& variant);

// One-field edits of good profiles (edited.cpp), in the same shape: kept
// out of the registry's groups, found by FindEditedProfile.
std::span<const MalformedVariant> EditedVariants();

// Arms the profile's own reply faults (behaviour.replyFaults) on a device
// built from it.
void InstallReplyFaults(Device& device);

}  // namespace sim::usb::profiles
