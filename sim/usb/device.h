// Device: a simulated USB audio device, built from a Profile, that answers
// its default control pipe and its isochronous endpoints from its own state.
//
// How a bus layer drives it:
// - Control transfers: Control(setup, outData, now). outData is the host's
//   data stage of an OUT request (wLength bytes); the reply's data is the IN
//   data stage, at most wLength bytes (a short reply is simply fewer). A
//   reply with delayHns > 0 completes that much later; one that
//   neverCompletes never does (only an abort or the device's removal ends
//   it). The select-configuration and select-interface operations of a host
//   stack are SET_CONFIGURATION and SET_INTERFACE requests here.
// - Isochronous IN: ProducePacket(endpoint, busFrame, maxBytes) once per
//   service interval, at the (micro)frame the packet is scheduled for
//   (microframes for a high-speed device, frames for a full-speed one);
//   maxBytes is the host's packet slot.
// - Isochronous OUT: ConsumePacket(endpoint, busFrame, bytes) when the packet
//   is due on the bus, not when the host submitted it.
// - AdvanceTo(now) lets render FIFOs play out up to now (tests call it
//   before they read the render record).
// Every call is safe from any thread; one mutex guards the device's state
// and is never held across a call out. Times are 100 ns units of the machine
// clock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/usb/descriptor_walk.h"
#include "sim/usb/device_clock.h"
#include "sim/usb/iso_endpoint.h"
#include "sim/usb/profile.h"

namespace sim::usb {

struct SetupPacket {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
    bool IsIn() const { return (bmRequestType & RequestType::DirectionIn) != 0; }
};

enum class ControlStatus : uint8_t { Ack, Stall, NoDevice };

struct ControlReply {
    ControlStatus status = ControlStatus::Stall;
    Bytes data;
    uint64_t delayHns = 0;
    bool neverCompletes = false;
};

struct RequestLogEntry {
    uint64_t timeHns = 0;
    SetupPacket setup;
    Bytes data;  // OUT: the host's data; IN: the reply
    ControlStatus status = ControlStatus::Stall;
    bool faulted = false;  // an injected fault decided the outcome
};

// Each set field must equal the setup packet's.
struct RequestMatch {
    std::optional<uint8_t> bmRequestType;
    std::optional<uint8_t> bRequest;
    std::optional<uint16_t> wValue;
    std::optional<uint16_t> wIndex;
    bool Matches(const SetupPacket& s) const;
};

enum class FaultAction : uint8_t {
    Stall,          // not carried out; stalls
    ShortReply,     // carried out; the reply is cut to replyLimit bytes
    ReplaceReply,   // carried out; an acknowledged IN reply becomes `reply` (cut to wLength)
    Delay,          // carried out; completes delayHns later
    NeverComplete,  // not carried out; never completes
};

struct RequestFault {
    RequestMatch match;
    FaultAction action = FaultAction::Stall;
    uint16_t replyLimit = 0;
    Bytes reply;
    uint64_t delayHns = 0;
    uint32_t times = 1;  // requests it applies to; 0: until removed
};

class Device {
public:
    explicit Device(const Profile& profile);
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const Profile& GetProfile() const { return profile_; }
    UsbSpeed Speed() const { return profile_.speed; }
    // The model of the selected configuration (of the first before any is
    // selected). Models live as long as the device.
    const ConfigurationModel& Model() const;

    // ---- Bus side ----
    ControlReply Control(const SetupPacket& setup, ByteView outData, uint64_t nowHns);
    IsoInPacket ProducePacket(uint8_t endpointAddress, uint64_t busFrame, uint32_t maxBytes);
    // The same into a packet the caller keeps (its buffer reused).
    void ProducePacketInto(uint8_t endpointAddress, uint64_t busFrame, uint32_t maxBytes, IsoInPacket& packet);
    IsoStatus ConsumePacket(uint8_t endpointAddress, uint64_t busFrame, ByteView data);
    void AdvanceTo(uint64_t nowHns);

    // ---- Faults ----
    void Remove();
    bool Removed() const;
    int AddFault(const RequestFault& fault);
    void RemoveFault(int id);
    void ClearFaults();
    // On an endpoint of the selected alternate; false when it is not active.
    bool InjectDataFault(uint8_t endpointAddress, const DataFault& fault);
    bool InjectFeedbackFault(uint8_t endpointAddress, const FeedbackFault& fault);
    // Forces a clock source's CLOCK_VALID answer (nullopt: back to timing).
    void SetClockValidOverride(uint8_t clockId, std::optional<bool> valid);

    // ---- Request log ----
    // The newest LogCapacity requests, oldest first; RequestCount counts
    // every request the device received since the last ClearLog.
    static constexpr size_t LogCapacity = 65536;
    std::vector<RequestLogEntry> Log() const;
    size_t LogSize() const;
    uint64_t RequestCount() const;
    void ClearLog();

    // ---- State, for tests and the bus layer ----
    bool Configured() const;
    uint8_t Address() const;
    std::optional<uint8_t> CurrentAlternate(uint8_t interfaceNumber) const;
    // The endpoints of every selected alternate setting (empty when unconfigured).
    std::vector<EndpointModel> ActiveEndpoints() const;
    bool EndpointHalted(uint8_t endpointAddress) const;
    uint32_t ClearHaltCount(uint8_t endpointAddress) const;

    // Clock source rate and validity (UAC 2.0 clock IDs).
    std::optional<uint32_t> ClockRate(uint8_t clockId) const;
    bool ClockValid(uint8_t clockId, uint64_t nowHns) const;
    std::optional<uint8_t> SelectorPin(uint8_t selectorId) const;
    // The rate a streaming interface's samples run at now (its clock source
    // in 2.0, its endpoint's sampling frequency in 1.0).
    std::optional<uint32_t> StreamRate(uint8_t interfaceNumber) const;
    // Drift of every sample clock, from now on.
    void SetDriftPpm(double ppm, uint64_t nowHns);
    // The resolution the render stream's writer counts at (its valid bits);
    // render records compare the counter at the lesser of it and the
    // device's bit resolution, MSB-aligned. 0: the device's resolution.
    // Applies to endpoints opened from now on and to those open.
    void SetRenderCheckBits(uint8_t bits);
    // The resolution the capture stream's reader keeps: capture endpoints
    // count at the lesser of it and the device's bit resolution,
    // MSB-aligned. 0: the device's resolution. Like SetRenderCheckBits.
    void SetCaptureCounterBits(uint8_t bits);

    std::optional<bool> Mute(uint8_t unitId, uint8_t channel) const;
    std::optional<int16_t> Volume(uint8_t unitId, uint8_t channel) const;
    void SetConnector(uint8_t terminalId, const ConnectorState& state);
    uint16_t StreamMode(uint8_t interfaceNumber) const;

    // Records of the endpoints' last activation; they stay readable after
    // the alternate setting is closed, until the endpoint opens again.
    std::optional<RenderStats> Render(uint8_t endpointAddress) const;
    std::optional<CaptureStats> Capture(uint8_t endpointAddress) const;
    std::optional<FeedbackStats> Feedback(uint8_t endpointAddress) const;
    std::vector<PacketSizeRecord> CapturePacketSizes(uint8_t endpointAddress) const;

    // ---- Round-trip probe ----
    // Sample clock frames of the endpoint's clock at a machine time.
    std::optional<uint64_t> ClockFramesAt(uint8_t endpointAddress, uint64_t nowHns) const;
    // The converter delays at the rate the endpoint's clock runs at now.
    ConverterDelay ConverterDelayOf(uint8_t endpointAddress) const;
    // The clock frame at which the device's input sampled counter frame v
    // of the capture endpoint (its converter's delay before the stream).
    std::optional<uint64_t> SampledFrame(uint8_t captureEndpoint, uint64_t counterFrame) const;
    // The sample layout of an open data endpoint.
    std::optional<SampleLayout> EndpointLayout(uint8_t endpointAddress) const;
    // Arms the render endpoint's play probe (IsoOutEndpoint::ArmPlayProbe)
    // for frames that carry the counter of the capture endpoint (a host
    // echoes its input), or without one its own counter (a host writes the
    // counter); false when an endpoint is not open.
    bool ArmPlayProbe(uint8_t renderEndpoint, std::optional<uint8_t> captureEndpoint);
    // Each probed frame with the clock frame at which it was heard: played
    // by the FIFO, plus the output converter's delay.
    std::vector<PlayRecord> HeardFrames(uint8_t renderEndpoint) const;

private:
    // 1.0: the device's one sample clock, and the own clocks of adaptive OUT
    // endpoints that follow their data (base | endpoint address).
    static constexpr uint16_t Uac1ClockKey = 0x100;
    static constexpr uint16_t FollowerClockKeyBase = 0x200;

    struct ClockState {
        DeviceClock clock;
        std::vector<RateSubrange> ranges;
        uint64_t validDelayHns = 0;
        uint64_t validFromHns = 0;
        std::optional<bool> override;
    };
    struct Channel {
        bool mute = false;
        int16_t volume = 0;
    };
    struct FeatureState {
        std::vector<Channel> channels;
        std::vector<VolumeSubrange> ranges;
    };
    // An adaptive OUT endpoint without the sampling-frequency control (1.0)
    // locks to the rate of the data it receives: the nearest rate its
    // format offers to what arrived since its first non-empty packet.
    struct RateFollower {
        std::optional<uint64_t> firstBusFrame;
        uint64_t frames = 0;
        StreamFormat format;
    };
    struct EndpointSlot {
        bool active = false;
        uint8_t interfaceNumber = 0;
        uint16_t clockKey = 0;
        uint8_t servedEndpoint = 0;  // the data endpoint whose clock this one follows
        std::unique_ptr<IsoInEndpoint> in;
        std::unique_ptr<IsoOutEndpoint> out;
        std::unique_ptr<FeedbackEndpoint> feedback;
        std::optional<RateFollower> follower;
    };
    // What a request handler decided; {} is a stall.
    struct Outcome {
        ControlStatus status = ControlStatus::Stall;
        Bytes data;
    };
    static Outcome Acked(Bytes data = {}) { return {ControlStatus::Ack, std::move(data)}; }

    // All below run with mu_ held.
    Outcome Dispatch(const SetupPacket& s, ByteView out, uint64_t now);
    Outcome Standard(const SetupPacket& s, ByteView out, uint64_t now);
    Outcome GetDescriptor(const SetupPacket& s);
    Outcome ClassRequest(const SetupPacket& s, ByteView out, uint64_t now);
    Outcome EntityRequest(const SetupPacket& s, ByteView out, uint64_t now);
    Outcome ClockSourceRequest(const EntityModel& e, const SetupPacket& s, ByteView out, uint64_t now);
    Outcome ClockSelectorRequest(const EntityModel& e, const SetupPacket& s, ByteView out);
    Outcome FeatureUnitRequest(const EntityModel& e, const SetupPacket& s, ByteView out);
    Outcome TerminalRequest(const EntityModel& e, const SetupPacket& s);
    Outcome EndpointClassRequest(const SetupPacket& s, ByteView out, uint64_t now);
    Outcome VendorRequest(const SetupPacket& s, ByteView out);

    bool SetConfiguration(uint8_t value, uint64_t now);
    // Entity state (clocks, selectors, feature units, connectors, stream
    // modes) of the configuration in model_, as at power-up.
    void BuildState();
    ClockState MakeClockState(const EntityModel& e) const;
    bool HasSamplingFreqControl(const EndpointModel& ep) const;
    bool FollowsData(const AlternateModel& alt, const EndpointModel& ep) const;
    void FollowRate(EndpointSlot& slot, uint64_t busFrame, size_t bytes);
    void SelectAlternate(uint8_t interfaceNumber, uint8_t alternate, uint64_t now);
    void Deactivate(uint8_t interfaceNumber);
    bool EndpointInActiveSetting(uint8_t endpointAddress) const;
    // After a selector pin change: active endpoints may follow another clock.
    void RebindClocks();
    void OnRateChanged(uint16_t clockKey);
    uint16_t ClockKeyFor(const AlternateModel& alt, uint8_t dataEndpoint) const;
    std::optional<uint8_t> ResolveClockSource(uint8_t id, int depth) const;
    ClockState& ClockFor(uint16_t key);
    const ClockState* FindClock(uint16_t key) const;
    bool IsClockValid(const ClockState& c, uint64_t now) const;
    bool RateSupported(const ClockState& c, uint32_t rate) const;
    FeatureState* FindFeature(const EntityModel& e);
    uint8_t SilenceByteFor(uint8_t interfaceNumber) const;

    const Profile profile_;
    std::vector<ConfigurationModel> models_;  // one per configuration, in descriptor index order
    const ConfigurationModel* model_;         // the selected one; guarded by mu_

    mutable std::mutex mu_;
    bool removed_ = false;
    uint8_t address_ = 0;
    uint8_t configuration_ = 0;
    std::map<uint8_t, uint8_t> alternate_;  // interface number -> selected setting
    std::map<uint16_t, ClockState> clocks_;
    std::map<uint8_t, uint8_t> selectorPins_;
    std::map<uint8_t, FeatureState> features_;
    std::map<uint8_t, ConnectorState> connectors_;
    std::map<uint8_t, uint16_t> streamModes_;
    std::map<uint8_t, bool> halted_;
    std::map<uint8_t, uint32_t> clearHalts_;
    std::map<uint8_t, EndpointSlot> endpoints_;
    uint8_t renderCheckBits_ = 0;
    uint8_t captureCounterBits_ = 0;
    std::map<int, RequestFault> faults_;
    int nextFaultId_ = 1;
    std::deque<RequestLogEntry> log_;
    uint64_t requestCount_ = 0;
};

}  // namespace sim::usb
