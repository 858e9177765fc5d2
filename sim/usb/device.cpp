/*
 * Simulates the device end of a USB audio connection, for audio class 1.0 and 2.0 alike. The
 * descriptors in the profile are parsed into models, and BuildState derives clocks, selector pins,
 * feature units and connectors from the current one. Control requests pass through fault matching,
 * then Dispatch and a handler, and end up in the log. Selecting an alternate setting fills
 * endpoint slots, which the packet calls look up by address and run against the clock their key
 * names. One mutex guards all of this: public methods take it, private helpers expect it to be
 * held already.
 */
#include "sim/usb/device.h"

#include <algorithm>

namespace sim::usb {

namespace {

// The clock of a streaming interface whose terminal names no clock source:
// a malformed device still streams at some rate.
constexpr uint16_t OrphanClockKey = 0xFFFF;
// Used wherever neither the descriptors nor the profile settle a rate, and as the preferred start
// rate of a clock that the profile leaves undescribed.
constexpr uint32_t DefaultRateHz = 48000;
// Limits ResolveClockSource to depths 0 to 8, so a selector that names itself is visited nine
// times before the search gives up.
constexpr int MaxClockDepth = 8;
// In binary 10010110: half of the bits are ones, so a one-bit stream made of this byte averages to
// mid level. Zero bytes would do that for PCM, but not for DSD.
constexpr uint8_t DsdSilenceByte = 0x96;
constexpr uint16_t DsdStreamMode = 1;

// Volumes are signed steps of 1/256 dB, so this runs from -127 dB (-32512) to 0 dB in steps of 1
// dB. It holds for a feature unit whose ranges the profile leaves empty.
const VolumeSubrange DefaultVolumeRange{-127 * 256, 0, 256};

}  // namespace

// An unset field accepts any value, so a match with no field set catches every request. The fields
// that are set must all agree.
bool RequestMatch::Matches(const SetupPacket& s) const {
    return (!bmRequestType || *bmRequestType == s.bmRequestType) && (!bRequest || *bRequest == s.bRequest) &&
           (!wValue || *wValue == s.wValue) && (!wIndex || *wIndex == s.wIndex);
}

// The model of the first configuration comes first and moreConfigurations follow in order, the
// same numbering GetDescriptor uses for its index. The device starts unconfigured, yet its clocks
// and units already have state.
Device::Device(const Profile& profile) : profile_(profile) {
    models_.emplace_back(profile_.configuration, profile_.behaviour.audioInterfaceClass);
    for (const Bytes& more : profile_.moreConfigurations) {
        models_.emplace_back(more, profile_.behaviour.audioInterfaceClass);
    }
    // Taken once the list is complete, since adding further models could move the element this
    // points at. SetConfiguration later aims it at another element of the same list.
    model_ = &models_.front();
    BuildState();
}

// The reference outlives the lock, which works because the models stay unchanged after
// construction. After a switch to another configuration it still refers to the earlier model.
const ConfigurationModel& Device::Model() const {
    std::lock_guard<std::mutex> lock(mu_);
    return *model_;
}

namespace {

// Rates a programmable clock of a device made from bytes alone offers: the
// common ones its streaming interfaces have room for.
constexpr uint32_t CommonRatesHz[] = {44100, 48000, 88200, 96000, 176400, 192000};
// The low two bits of the clock source attributes give its type, and in its controls byte the low
// two bits cover the frequency control, where 3 means that the host may read and write it.
constexpr uint8_t ClockTypeMask = 0x03;
constexpr uint8_t ClockTypeFixed = 0x01;
constexpr uint8_t ControlReadWrite = 0x03;

}  // namespace

// A clock source answers from its descriptor: a fixed clock, or one whose
// frequency control the host cannot write, has one rate; the profile's
// ranges are taken only for a clock the host can set.
Device::ClockState Device::MakeClockState(const EntityModel& e) const {
    const DeviceBehaviour& b = profile_.behaviour;
    const ClockBehaviour* behaviour = nullptr;
    // The loop runs to the end, so if the profile lists a clock ID twice, the later entry wins.
    for (const ClockBehaviour& cb : b.clocks) {
        if (cb.clockId == e.id) behaviour = &cb;
    }
    // Bytes 4 and 5 of a clock source descriptor are its attributes and its controls. A clock
    // counts as settable when it isn't of the fixed type and its frequency control is writable;
    // either alone isn't enough.
    bool settable = (model_->EntityByte(e, 4) & ClockTypeMask) != ClockTypeFixed &&
                    (model_->EntityByte(e, 5) & ControlReadWrite) == ControlReadWrite;

    // Without a profile's word: the common rates every alternate setting of
    // the streaming interfaces on this clock has packet room for.
    std::vector<uint32_t> fitting;
    for (uint32_t rate : CommonRatesHz) {
        bool fits = true;
        for (const AlternateModel& alt : model_->alternates) {
            if (alt.bInterfaceClass != model_->AudioClass() ||
                alt.bInterfaceSubClass != AudioSubclass::AudioStreaming || alt.endpoints.empty()) {
                continue;
            }
            // The first endpoint listed stands for the alternate setting, both for finding its
            // clock and for measuring its packet room.
            const EndpointModel& ep = alt.endpoints.front();
            // This follows clock selectors through selectorPins_, which is why BuildState must
            // fill the pins before it makes any clock.
            if (ClockKeyFor(alt, ep.bEndpointAddress) != e.id) continue;
            StreamFormat f = model_->FormatOf(alt);
            uint64_t units = profile_.speed == UsbSpeed::High ? 8000 : 1000;
            // Rounds up, because the fullest packet decides whether a rate fits. At high speed
            // with an interval of one microframe, 44100 Hz gives (44100 + 7999) / 8000 = 6 frames,
            // and with 6-byte frames the packet must hold 36 bytes.
            uint64_t perInterval = (uint64_t{rate} * ServiceIntervalUnits(ep.bInterval) + units - 1) / units;
            if (perInterval * f.FrameBytes() > BytesPerInterval(ep.wMaxPacketSize)) fits = false;
        }
        if (fits) fitting.push_back(rate);
    }
    // Even if no common rate fits, the clock has to offer something, and the code below relies on
    // a non-empty list.
    if (fitting.empty()) fitting.push_back(DefaultRateHz);

    uint32_t initial = behaviour != nullptr ? behaviour->initialHz : DefaultRateHz;
    // A larger rate never needs less room, so the fitting rates are a leading part of the
    // ascending list. If 48000 is missing, 44100 is the sole entry and becomes the start rate. A
    // rate given by the profile is taken without this check.
    if (behaviour == nullptr && std::find(fitting.begin(), fitting.end(), initial) == fitting.end()) {
        initial = fitting.back();
    }
    // One range whose ends are equal describes a single rate. It stays in place for a clock the
    // host can't set, and for a settable one whose profile entry lists no ranges.
    ClockState c{DeviceClock(initial, b.driftPpm), {{initial, initial, 0}}};
    if (settable) {
        if (behaviour != nullptr && !behaviour->ranges.empty()) {
            c.ranges = behaviour->ranges;
        } else if (behaviour == nullptr) {
            c.ranges.clear();
            for (uint32_t rate : fitting) c.ranges.push_back({rate, rate, 0});
        }
    }
    // Until the time reaches validFromHns, IsClockValid reports the clock as invalid unless an
    // override says otherwise.
    if (behaviour != nullptr) {
        c.validDelayHns = behaviour->validDelayHns;
        c.validFromHns = behaviour->validFromHns;
    }
    return c;
}

// Resets everything that hangs on the entities of model_, so rates, pins, volumes and stream modes
// set by the host are lost. Endpoint slots, alternate settings and halts aren't touched here;
// SetConfiguration clears them before it calls this for a new model. The constructor calls it
// without the lock, as nobody else can reach the object yet.
void Device::BuildState() {
    const DeviceBehaviour& b = profile_.behaviour;
    clocks_.clear();
    selectorPins_.clear();
    features_.clear();
    connectors_.clear();
    streamModes_.clear();
    // Selector pins first: the clock a streaming interface runs on depends on them.
    for (const EntityModel& e : model_->entities) {
        if (model_->FindEntity(e.id) != &e) continue;
        // Pins are counted from 1, so each selector starts on its first input.
        if (model_->version == UacVersion::Uac2 && e.subtype == AcSubtype::ClockSelector) selectorPins_[e.id] = 1;
    }
    for (const EntityModel& e : model_->entities) {
        // Requests reach the first entity with an ID; a duplicate gets no state.
        if (model_->FindEntity(e.id) != &e) continue;
        if (model_->version == UacVersion::Uac2 && e.subtype == AcSubtype::ClockSource) {
            clocks_.emplace(e.id, MakeClockState(e));
        }
        if (e.subtype == AcSubtype::FeatureUnit) {
            size_t count = 0;
            if (model_->version == UacVersion::Uac2) {
                // The descriptor has 6 fixed bytes and then 4 bytes of controls per channel, the
                // master channel first. A stereo unit of 18 bytes gives (18 - 6) / 4 = 3 entries:
                // master, left and right. The length test keeps the subtraction from wrapping.
                count = e.bLength >= 6 ? (e.bLength - 6) / 4 : 0;
            } else {
                uint8_t size = model_->EntityByte(e, 5);
                // In 1.0 the width of a channel's controls is itself a field, and there are 7
                // fixed bytes: a stereo unit with one-byte controls is 10 bytes long and gives 3
                // entries. A width of zero gives no channels instead of a division by zero.
                count = e.bLength >= 7 && size != 0 ? (e.bLength - 7) / size : 0;
            }
            FeatureState f;
            f.ranges = {DefaultVolumeRange};
            Channel initial;
            // A later profile entry for the same unit replaces the initial mute and volume of an
            // earlier one, but replaces the ranges only if it brings some.
            for (const FeatureUnitBehaviour& fb : b.featureUnits) {
                if (fb.unitId != e.id) continue;
                if (!fb.volumeRanges.empty()) f.ranges = fb.volumeRanges;
                initial = {fb.initialMute, fb.initialVolume};
            }
            // Every channel, the master included, starts with the same mute and volume.
            f.channels.assign(count, initial);
            features_[e.id] = std::move(f);
        }
        if (model_->version == UacVersion::Uac2 &&
            (e.subtype == AcSubtype::InputTerminal || e.subtype == AcSubtype::OutputTerminal)) {
            ConnectorState state;
            if (e.subtype == AcSubtype::InputTerminal) {
                // An input terminal states its own channels: the count at byte 8, the four-byte
                // channel map at byte 9 and the index of the names at byte 13. An output terminal
                // has no such fields and keeps the default state.
                state = {model_->EntityByte(e, 8), model_->EntityLe32(e, 9), model_->EntityByte(e, 13)};
            }
            connectors_[e.id] = state;
        }
    }
    // Runs after the entities so that the profile overrides what the descriptors say. It can also
    // add a terminal ID that the descriptors lack.
    for (const ConnectorBehaviour& cb : b.connectors) connectors_[cb.terminalId] = cb.state;
    if (model_->version == UacVersion::Uac1) {
        // One sample clock for the whole device, running at the first rate
        // of the first streaming alternate setting until the host sets another.
        for (const AlternateModel& alt : model_->alternates) {
            if (alt.endpoints.empty() || !alt.formatType) continue;
            StreamFormat f = model_->FormatOf(alt);
            // For a continuous range the lower bound counts as the first rate. A format without a
            // usable rate yields 0 and the search moves on to the next alternate setting.
            uint32_t first = f.rateRange ? f.rateRange->tLowerSamFreq : (f.rates.empty() ? 0 : f.rates.front());
            if (first == 0) continue;
            clocks_.emplace(Uac1ClockKey, ClockState{DeviceClock(first, b.driftPpm), {{first, first, 0}}});
            break;
        }
    }
    for (uint8_t number : model_->InterfaceNumbers()) {
        // The entry also marks the interface as one that accepts stream modes: VendorRequest
        // refuses a number that isn't in this map.
        if (model_->IsStreamingInterface(number)) streamModes_[number] = 0;
    }
}

// ---- Control pipe ------------------------------------------------------------

ControlReply Device::Control(const SetupPacket& setup, ByteView outData, uint64_t nowHns) {
    std::lock_guard<std::mutex> lock(mu_);
    ControlReply reply;
    if (removed_) {
        reply.status = ControlStatus::NoDevice;
        return reply;
    }
    // The host sends at most wLength bytes of data stage.
    if (!setup.IsIn() && outData.size() > setup.wLength) outData = outData.first(setup.wLength);

    RequestFault* fault = nullptr;
    int faultId = 0;
    // The first match is the one that acts; other faults that would match as well are left alone
    // and keep their count.
    for (auto& [id, f] : faults_) {
        if (f.match.Matches(setup)) {
            fault = &f;
            faultId = id;
            break;
        }
    }

    // Whether a fault matched is stored now, since the fault itself may be erased before the entry
    // reaches the log.
    RequestLogEntry entry{nowHns, setup, {}, ControlStatus::Stall, fault != nullptr};
    if (!setup.IsIn()) entry.data.assign(outData.begin(), outData.end());

    // These two actions keep the request away from Dispatch, so it changes no device state. A
    // request that never completes still carries the Stall status, and neverCompletes tells the
    // two apart.
    if (fault != nullptr && (fault->action == FaultAction::Stall || fault->action == FaultAction::NeverComplete)) {
        reply.status = ControlStatus::Stall;
        reply.neverCompletes = fault->action == FaultAction::NeverComplete;
    } else {
        // The other fault actions let the device handle the request first, so its effects on state
        // are real even if the reply is altered afterwards.
        Outcome o = Dispatch(setup, outData, nowHns);
        reply.status = o.status;
        if (o.status == ControlStatus::Ack && setup.IsIn()) {
            reply.data = std::move(o.data);
            // Replacing and shortening apply to an acknowledged IN request; one that the device
            // refuses stays refused. The wLength limit comes last, so even a replacement reply
            // can't exceed what the host asked for.
            if (fault != nullptr && fault->action == FaultAction::ReplaceReply) reply.data = fault->reply;
            if (fault != nullptr && fault->action == FaultAction::ShortReply && reply.data.size() > fault->replyLimit) {
                reply.data.resize(fault->replyLimit);
            }
            if (reply.data.size() > setup.wLength) reply.data.resize(setup.wLength);
        }
        // A delay applies to refused requests as well as to acknowledged ones, in both directions.
        if (fault != nullptr && fault->action == FaultAction::Delay) reply.delayHns = fault->delayHns;
    }
    // A count of 0 means the fault has no limit. With 2, the first match leaves 1, the second
    // reaches 0 and erases the fault. The count drops on each match, even if the action had
    // nothing to alter. After the erase, the pointer must not be used.
    if (fault != nullptr && fault->times != 0 && --fault->times == 0) faults_.erase(faultId);

    entry.status = reply.status;
    // For IN requests the log holds what the host receives, after faults and truncation; for OUT
    // requests it holds the data the host sent.
    if (setup.IsIn()) entry.data = reply.data;
    log_.push_back(std::move(entry));
    // The log drops its oldest entry when full, while the counter goes on, so the two differ after
    // LogCapacity requests.
    if (log_.size() > LogCapacity) log_.pop_front();
    ++requestCount_;
    return reply;
}

// Sorts by the type bits of bmRequestType. Handlers return an empty Outcome to refuse a request
// and Acked to accept it.
Device::Outcome Device::Dispatch(const SetupPacket& s, ByteView out, uint64_t now) {
    switch (s.bmRequestType & RequestType::TypeMask) {
        case RequestType::Standard: return Standard(s, out, now);
        case RequestType::Class: return ClassRequest(s, out, now);
        case RequestType::Vendor: return VendorRequest(s, out);
        default: return {};
    }
}

// Each case checks direction and recipient before it acts, so a malformed request is refused
// without a change of state.
Device::Outcome Device::Standard(const SetupPacket& s, ByteView out, uint64_t now) {
    uint8_t recipient = s.bmRequestType & RequestType::RecipientMask;
    switch (s.bRequest) {
        case StandardRequest::GetDescriptor:
            if (!s.IsIn() || recipient != RequestType::Device) return {};
            return GetDescriptor(s);

        case StandardRequest::SetAddress:
            // USB addresses have seven bits, hence the limit of 127.
            if (s.IsIn() || recipient != RequestType::Device || s.wValue > 127) return {};
            address_ = static_cast<uint8_t>(s.wValue);
            return Acked();

        case StandardRequest::GetConfiguration:
            if (!s.IsIn() || recipient != RequestType::Device) return {};
            return Acked({configuration_});

        case StandardRequest::SetConfiguration:
            if (s.IsIn() || recipient != RequestType::Device) return {};
            if (s.wValue > 0xFF || !SetConfiguration(static_cast<uint8_t>(s.wValue), now)) return {};
            return Acked();

        case StandardRequest::GetInterface: {
            // Without a configuration no interface has a current setting, so both interface
            // requests are refused.
            if (!s.IsIn() || recipient != RequestType::Interface || configuration_ == 0) return {};
            auto it = alternate_.find(static_cast<uint8_t>(s.wIndex));
            if (it == alternate_.end() || s.wIndex > 0xFF) return {};
            return Acked({it->second});
        }

        case StandardRequest::SetInterface: {
            if (s.IsIn() || recipient != RequestType::Interface || configuration_ == 0) return {};
            if (s.wIndex > 0xFF || s.wValue > 0xFF) return {};
            uint8_t number = static_cast<uint8_t>(s.wIndex);
            uint8_t alt = static_cast<uint8_t>(s.wValue);
            if (model_->FindAlternate(number, alt) == nullptr) return {};
            // Selecting the setting that is already current also goes through here and builds its
            // isochronous endpoints afresh, with new statistics.
            SelectAlternate(number, alt, now);
            return Acked();
        }

        case StandardRequest::GetStatus: {
            if (!s.IsIn() || s.wValue != 0) return {};
            if (recipient == RequestType::Device) {
                // Bit 6 of the configuration's attributes means self-powered, and the reply
                // reports it in bit 0 of its first byte.
                bool selfPowered = (model_->bmAttributes & 0x40) != 0;
                return Acked({static_cast<uint8_t>(selfPowered ? 1 : 0), 0});
            }
            if (recipient == RequestType::Interface) {
                if (configuration_ == 0 || alternate_.count(static_cast<uint8_t>(s.wIndex)) == 0) return {};
                return Acked({0, 0});
            }
            if (recipient == RequestType::Endpoint) {
                uint8_t ep = static_cast<uint8_t>(s.wIndex);
                // Endpoint 0 exists without any descriptor, so its status can be read in every
                // state. Other addresses must belong to a current alternate setting.
                if ((ep & 0x7F) != 0 && !EndpointInActiveSetting(ep)) return {};
                return Acked({static_cast<uint8_t>(halted_[ep] ? 1 : 0), 0});
            }
            return {};
        }

        case StandardRequest::ClearFeature:
        case StandardRequest::SetFeature: {
            if (s.IsIn()) return {};
            bool set = s.bRequest == StandardRequest::SetFeature;
            if (recipient == RequestType::Endpoint && s.wValue == FeatureSelector::EndpointHalt) {
                uint8_t ep = static_cast<uint8_t>(s.wIndex);
                // In contrast to GetStatus, endpoint 0 is refused here, so it can't be halted by
                // request.
                if ((ep & 0x7F) == 0 || !EndpointInActiveSetting(ep)) return {};
                halted_[ep] = set;
                // Counts each accepted clear, even if the endpoint wasn't halted. SetConfiguration
                // empties halted_ but leaves these counts.
                if (!set) ++clearHalts_[ep];
                return Acked();
            }
            if (recipient == RequestType::Device && s.wValue == FeatureSelector::DeviceRemoteWakeup) return Acked();
            return {};
        }

        default: return {};
    }
}

// The high byte of wValue is the type, the low byte the index: 0x0302 asks for string 2. The
// language in wIndex matters for strings other than index 0, and the lookup uses 0 for everything
// else.
Device::Outcome Device::GetDescriptor(const SetupPacket& s) {
    uint8_t type = static_cast<uint8_t>(s.wValue >> 8);
    uint8_t index = static_cast<uint8_t>(s.wValue);
    uint16_t langId = type == DescriptorType::String && index != 0 ? s.wIndex : 0;
    // A raw descriptor in the profile wins over the one the device would build, for any type,
    // including types the switch below doesn't know.
    if (auto raw = profile_.rawDescriptors.find({type, index, langId}); raw != profile_.rawDescriptors.end()) {
        return Acked(raw->second);
    }
    switch (type) {
        case DescriptorType::Device:
            if (index != 0) return {};
            return Acked(profile_.deviceDescriptor);
        case DescriptorType::Configuration:
            if (index == 0) return Acked(profile_.configuration);
            // Index 0 is the main configuration, so index 1 maps to moreConfigurations[0]. The
            // bound is inclusive for that reason.
            if (index <= profile_.moreConfigurations.size()) return Acked(profile_.moreConfigurations[index - 1]);
            return {};
        case DescriptorType::String: {
            const StringTable& t = profile_.strings;
            if (t.langIds.empty()) return {};
            if (index == 0) return Acked(LangIdDescriptor(t.langIds));
            if (const std::u16string* text = t.Find(index, langId)) return Acked(StringDescriptor(*text));
            return {};
        }
        case DescriptorType::DeviceQualifier: {
            // A high-speed device describes how it would run at the other speed.
            const Bytes& d = profile_.deviceDescriptor;
            if (profile_.speed != UsbSpeed::High || index != 0 || d.size() < 18) return {};
            // The ten bytes repeat the version, class triple and endpoint 0 packet size from bytes
            // 2 to 7 of the device descriptor and the configuration count from byte 17, followed
            // by a reserved zero. Byte 17 is why at least 18 bytes are required above.
            Bytes q{10, DescriptorType::DeviceQualifier, d[2], d[3], d[4], d[5], d[6], d[7], d[17], 0};
            return Acked(q);
        }
        default: return {};
    }
}

// Handles the stream mode switch, whose request codes come from the profile. The interface is in
// the low byte of wIndex and the mode in wValue; there is no data stage.
Device::Outcome Device::VendorRequest(const SetupPacket& s, ByteView out) {
    const StreamModeRequest& r = profile_.behaviour.streamMode;
    if (!r.supported || s.bmRequestType != r.bmRequestType || s.bRequest != r.bRequest || s.wLength != 0) return {};
    uint8_t number = static_cast<uint8_t>(s.wIndex);
    auto it = streamModes_.find(number);
    if (it == streamModes_.end() || (s.wIndex >> 8) != 0 || s.wValue > r.maxMode) return {};
    it->second = s.wValue;
    // An endpoint already streaming must change its silence at once. One opened later asks
    // SilenceByteFor when SelectAlternate creates it.
    for (auto& [address, slot] : endpoints_) {
        if (slot.active && slot.interfaceNumber == number && slot.out) slot.out->SetSilenceByte(SilenceByteFor(number));
    }
    return Acked();
}

uint8_t Device::SilenceByteFor(uint8_t interfaceNumber) const {
    auto it = streamModes_.find(interfaceNumber);
    return it != streamModes_.end() && it->second == DsdStreamMode ? DsdSilenceByte : 0;
}

// ---- Configuration and alternate settings ------------------------------------------

bool Device::SetConfiguration(uint8_t value, uint64_t now) {
    // Value 0 deconfigures the device but keeps the current model, so its clocks and units stay in
    // place.
    const ConfigurationModel* chosen = model_;
    if (value != 0) {
        chosen = nullptr;
        for (const ConfigurationModel& m : models_) {
            if (m.bConfigurationValue == value) {
                chosen = &m;
                break;
            }
        }
        // An unknown value is refused before anything has changed, so the running configuration
        // goes on undisturbed.
        if (chosen == nullptr) return false;
    }
    // This must use the old model, because its interfaces are the ones that hold active slots.
    for (uint8_t number : model_->InterfaceNumbers()) Deactivate(number);
    alternate_.clear();
    halted_.clear();
    configuration_ = value;
    if (chosen != model_) {
        // Another configuration: other entities, interfaces and endpoints.
        endpoints_.clear();
        model_ = chosen;
        // Reached for a different model alone. Selecting the same configuration again keeps clock
        // rates, selector pins and volumes, although all interfaces return to alternate setting 0.
        BuildState();
    }
    if (value == 0) return true;
    for (uint8_t number : model_->InterfaceNumbers()) {
        if (model_->FindAlternate(number, 0) != nullptr) SelectAlternate(number, 0, now);
    }
    return true;
}

// Slots are switched off instead of erased, so their statistics can still be read after a stream
// stops. The next SelectAlternate that uses the same address replaces them.
void Device::Deactivate(uint8_t interfaceNumber) {
    for (auto& [address, slot] : endpoints_) {
        if (slot.interfaceNumber == interfaceNumber) slot.active = false;
    }
}

// Yields the key into clocks_ for a stream. In 2.0 it is the ID of the clock source behind the
// stream's terminal, which depends on the selector pins. In 1.0 it is the shared device clock, or
// a key of its own for an endpoint that follows its data. OrphanClockKey stands for a path that
// leads to no source.
uint16_t Device::ClockKeyFor(const AlternateModel& alt, uint8_t dataEndpoint) const {
    if (model_->version == UacVersion::Uac1) {
        for (const EndpointModel& ep : alt.endpoints) {
            if (ep.bEndpointAddress == dataEndpoint && FollowsData(alt, ep)) {
                return static_cast<uint16_t>(FollowerClockKeyBase | dataEndpoint);
            }
        }
        return Uac1ClockKey;
    }
    StreamFormat format = model_->FormatOf(alt);
    const EntityModel* terminal = model_->FindEntity(format.terminalLink);
    if (terminal == nullptr) return OrphanClockKey;
    uint8_t clockId;
    if (terminal->subtype == AcSubtype::InputTerminal) {
        // The clock ID sits at a different place in each kind of terminal: byte 7 for input
        // terminals, byte 8 for output terminals.
        clockId = model_->EntityByte(*terminal, 7);
    } else if (terminal->subtype == AcSubtype::OutputTerminal) {
        clockId = model_->EntityByte(*terminal, 8);
    } else {
        return OrphanClockKey;
    }
    std::optional<uint8_t> source = ResolveClockSource(clockId, 0);
    return source ? *source : OrphanClockKey;
}

std::optional<uint8_t> Device::ResolveClockSource(uint8_t id, int depth) const {
    // Depth-limited: a selector that names itself or a cycle of selectors
    // leads nowhere instead of looping.
    if (depth > MaxClockDepth) return std::nullopt;
    const EntityModel* e = model_->FindEntity(id);
    if (e == nullptr) return std::nullopt;
    switch (e->subtype) {
        case AcSubtype::ClockSource: return id;
        // A multiplier has no clock state of its own, so the stream shares the key of the source
        // that feeds it.
        case AcSubtype::ClockMultiplier: return ResolveClockSource(model_->EntityByte(*e, 4), depth + 1);
        case AcSubtype::ClockSelector: {
            auto pin = selectorPins_.find(id);
            uint8_t pins = model_->EntityByte(*e, 4);
            if (pin == selectorPins_.end() || pin->second == 0 || pin->second > pins) return std::nullopt;
            // Input IDs start at byte 5, so pin 1 reads byte 5 and pin 3 reads byte 7. The pin
            // count in byte 4 may claim more than the descriptor holds: with a length of 7, pin 3
            // leads nowhere.
            if (5u + pin->second - 1 >= e->bLength) return std::nullopt;
            return ResolveClockSource(model_->EntityByte(*e, 5 + pin->second - 1), depth + 1);
        }
        default: return std::nullopt;
    }
}

// Creates a missing clock at the default rate with the profile's drift, so streaming paths get a
// clock for any key. Const queries use FindClock, which creates nothing.
Device::ClockState& Device::ClockFor(uint16_t key) {
    auto it = clocks_.find(key);
    if (it == clocks_.end()) {
        ClockState c{DeviceClock(DefaultRateHz, profile_.behaviour.driftPpm), {{DefaultRateHz, DefaultRateHz, 0}}};
        it = clocks_.emplace(key, std::move(c)).first;
    }
    return it->second;
}

const Device::ClockState* Device::FindClock(uint16_t key) const {
    auto it = clocks_.find(key);
    return it == clocks_.end() ? nullptr : &it->second;
}

bool Device::IsClockValid(const ClockState& c, uint64_t now) const {
    // An override beats the time in both directions: it can declare a clock invalid after its
    // start or valid before it.
    if (c.override) return *c.override;
    return now >= c.validFromHns;
}

// Makes an alternate setting current and builds a slot for each of its isochronous endpoints. The
// old slots go inactive first, so OnRateChanged below can't reach an endpoint of the setting being
// left.
void Device::SelectAlternate(uint8_t interfaceNumber, uint8_t alternate, uint64_t now) {
    Deactivate(interfaceNumber);
    alternate_[interfaceNumber] = alternate;
    const AlternateModel* alt = model_->FindAlternate(interfaceNumber, alternate);
    if (alt == nullptr) return;
    for (const EndpointModel& ep : alt->endpoints) halted_[ep.bEndpointAddress] = false;
    // Other interfaces need their setting and halt state recorded, but have no stream to simulate.
    if (alt->bInterfaceClass != model_->AudioClass() || alt->bInterfaceSubClass != AudioSubclass::AudioStreaming) {
        return;
    }

    StreamFormat format = model_->FormatOf(*alt);
    SampleLayout layout{format.channels, format.subslotBytes, format.bitResolution};

    // The first OUT data endpoint is the one a synch (feedback) endpoint serves.
    std::optional<uint8_t> outData;
    for (const EndpointModel& ep : alt->endpoints) {
        if (TransferTypeOf(ep.bmAttributes) == TransferType::Isochronous && !IsInEndpoint(ep.bEndpointAddress) &&
            UsageTypeOf(ep.bmAttributes) == UsageType::Data) {
            outData = ep.bEndpointAddress;
            break;
        }
    }

    for (const EndpointModel& ep : alt->endpoints) {
        if (TransferTypeOf(ep.bmAttributes) != TransferType::Isochronous) continue;
        bool in = IsInEndpoint(ep.bEndpointAddress);
        bool isFeedback = in && UsageTypeOf(ep.bmAttributes) == UsageType::Feedback;
        if (in && !isFeedback && model_->version == UacVersion::Uac1) {
            // A 1.0 synch endpoint is known by the data endpoint that names it.
            for (const EndpointModel& other : alt->endpoints) {
                // bSynchAddress is the last byte of the 9-byte endpoint descriptor that audio 1.0
                // uses, so a shorter one can't name a synch endpoint.
                if (!IsInEndpoint(other.bEndpointAddress) && other.bLength >= 9 &&
                    other.bSynchAddress == ep.bEndpointAddress) {
                    isFeedback = true;
                }
            }
        }
        EndpointSlot slot;
        slot.active = true;
        slot.interfaceNumber = interfaceNumber;
        // A feedback endpoint reports on the clock of the data it serves. With data on 0x01 and
        // feedback on 0x81, the key is looked up for 0x01; looking it up for 0x81 would miss a
        // clock that follows the data. Without an OUT data endpoint it falls back to its own
        // address.
        uint8_t servedEndpoint = isFeedback && outData ? *outData : ep.bEndpointAddress;
        slot.servedEndpoint = servedEndpoint;
        slot.clockKey = ClockKeyFor(*alt, servedEndpoint);
        ClockState& clock = ClockFor(slot.clockKey);
        // The shared 1.0 clock may still run at a rate from another setting that this format
        // lacks. It then moves to the format's first rate; a rate the format does offer is kept.
        if (model_->version == UacVersion::Uac1 && !isFeedback && !format.OffersRate(clock.clock.NominalHz())) {
            uint32_t first = format.rateRange ? format.rateRange->tLowerSamFreq
                                              : (format.rates.empty() ? DefaultRateHz : format.rates.front());
            if (first != 0) {
                clock.clock.SetRate(first, now);
                // Tells other active OUT endpoints on this clock. The slot under construction
                // isn't in the map yet and gets the new rate through its constructor below.
                OnRateChanged(slot.clockKey);
            }
        }
        // OrphanClockKey also lies above the base of the follower keys, so it has to be excluded
        // by name. The follower starts without a first packet, so its measurement begins anew with
        // each selection.
        if (slot.clockKey >= FollowerClockKeyBase && slot.clockKey != OrphanClockKey) {
            slot.follower = RateFollower{std::nullopt, 0, format};
        }
        if (isFeedback) {
            slot.feedback = std::make_unique<FeedbackEndpoint>(ep, profile_.speed, profile_.behaviour.feedback);
        } else if (in) {
            slot.in = std::make_unique<IsoInEndpoint>(ep, layout, profile_.speed);
            slot.in->SetCounterBits(captureCounterBits_);
        } else {
            slot.out = std::make_unique<IsoOutEndpoint>(ep, layout, profile_.speed, profile_.behaviour.renderFifo,
                                                        clock.clock.NominalHz(), SilenceByteFor(interfaceNumber));
            slot.out->SetCheckBits(renderCheckBits_);
        }
        // Replaces any earlier slot at this address, along with its statistics and the faults
        // injected into it.
        endpoints_[ep.bEndpointAddress] = std::move(slot);
    }
}

// Looks up the clock key of each active slot again, as the answer changes with the selector pins.
// It uses servedEndpoint, so a feedback endpoint moves together with its data endpoint.
void Device::RebindClocks() {
    for (auto& [address, slot] : endpoints_) {
        if (!slot.active) continue;
        const AlternateModel* alt = model_->FindAlternate(slot.interfaceNumber, alternate_[slot.interfaceNumber]);
        if (alt != nullptr) slot.clockKey = ClockKeyFor(*alt, slot.servedEndpoint);
    }
}

// OUT endpoints hold a rate of their own and must be told. IN and feedback endpoints are handed
// the clock with each packet and need no notice.
void Device::OnRateChanged(uint16_t clockKey) {
    for (auto& [address, slot] : endpoints_) {
        if (slot.active && slot.out && slot.clockKey == clockKey) slot.out->SetRate(ClockFor(clockKey).clock.NominalHz());
    }
}

bool Device::HasSamplingFreqControl(const EndpointModel& ep) const {
    if (!ep.csEndpoint) return false;
    // csEndpoint is an offset into the raw configuration bytes. Bit 0 of byte 3 announces the
    // sampling frequency control, and the length test below makes sure that byte belongs to the
    // descriptor.
    const uint8_t* cs = model_->Raw().data() + *ep.csEndpoint;
    return cs[0] > 3 && (cs[3] & 0x01) != 0;
}

// True for an adaptive 1.0 OUT endpoint whose rate the host can't set by request; the data itself
// is then the one sign of the rate. ClockKeyFor gives such an endpoint a clock of its own.
bool Device::FollowsData(const AlternateModel& alt, const EndpointModel& ep) const {
    (void)alt;
    return model_->version == UacVersion::Uac1 && !IsInEndpoint(ep.bEndpointAddress) &&
           TransferTypeOf(ep.bmAttributes) == TransferType::Isochronous &&
           SyncTypeOf(ep.bmAttributes) == SyncType::Adaptive && !HasSamplingFreqControl(ep);
}

// Locks an adaptive sink to the rate of the data since its first non-empty
// packet: the offered rate nearest to frames per second received.
void Device::FollowRate(EndpointSlot& slot, uint64_t busFrame, size_t bytes) {
    RateFollower& f = *slot.follower;
    uint32_t frameBytes = f.format.FrameBytes();
    // Empty packets before the first data are ignored, as they would drag the average down. Once
    // data has begun, an empty packet counts as elapsed time.
    if (frameBytes == 0 || (bytes == 0 && !f.firstBusFrame)) return;
    if (!f.firstBusFrame) f.firstBusFrame = busFrame;
    f.frames += bytes / frameBytes;
    // Includes the interval of the current packet, so the first packet doesn't divide by zero. At
    // full speed with one packet per frame, a first packet of 44 frames measures 44000 and picks
    // 44100; ten packets with 441 frames in all measure 44100 exactly.
    uint64_t units = busFrame - *f.firstBusFrame + ServiceIntervalUnits(slot.out->Endpoint().bInterval);
    uint64_t perSecond = profile_.speed == UsbSpeed::High ? 8000 : 1000;
    uint64_t measured = f.frames * perSecond / units;
    uint32_t best = 0;
    if (f.format.rateRange) {
        // With a continuous range the measured rate itself is used, held within the bounds.
        best = static_cast<uint32_t>(std::clamp<uint64_t>(measured, f.format.rateRange->tLowerSamFreq,
                                                          f.format.rateRange->tUpperSamFreq));
    } else {
        for (uint32_t r : f.format.rates) {
            uint64_t d = r > measured ? r - measured : measured - r;
            uint64_t bestD = best > measured ? best - measured : measured - best;
            // The comparison is strict, so on a tie the rate listed first stays. The test for 0
            // takes the first entry unconditionally.
            if (best == 0 || d < bestD) best = r;
        }
    }
    ClockState& clock = ClockFor(slot.clockKey);
    if (best != 0 && best != clock.clock.NominalHz()) {
        clock.clock.SetRate(best, busFrame * BusUnitHns(profile_.speed));
        // The key belongs to this endpoint alone, so telling its own OUT side is enough and
        // OnRateChanged isn't needed.
        slot.out->SetRate(best);
    }
}

// Searches the descriptors of the current settings instead of the slots, because bulk, interrupt
// and non-audio endpoints have no slot but can be halted too.
bool Device::EndpointInActiveSetting(uint8_t endpointAddress) const {
    if (configuration_ == 0) return false;
    for (const auto& [number, alt] : alternate_) {
        const AlternateModel* a = model_->FindAlternate(number, alt);
        if (a == nullptr) continue;
        for (const EndpointModel& ep : a->endpoints) {
            if (ep.bEndpointAddress == endpointAddress) return true;
        }
    }
    return false;
}

// ---- Isochronous ----------------------------------------------------------

IsoInPacket Device::ProducePacket(uint8_t endpointAddress, uint64_t busFrame, uint32_t maxBytes) {
    IsoInPacket packet;
    ProducePacketInto(endpointAddress, busFrame, maxBytes, packet);
    return packet;
}

// Fills a packet owned by the caller, who can thus reuse one object for a whole stream. The data
// is cleared before any early return, so a failed call leaves no bytes from the previous packet.
void Device::ProducePacketInto(uint8_t endpointAddress, uint64_t busFrame, uint32_t maxBytes, IsoInPacket& packet) {
    std::lock_guard<std::mutex> lock(mu_);
    packet.data.clear();
    if (removed_) {
        packet.status = IsoStatus::DeviceRemoved;
        return;
    }
    auto it = endpoints_.find(endpointAddress);
    if (it == endpoints_.end() || !it->second.active || !(it->second.in || it->second.feedback)) {
        packet.status = IsoStatus::NoSuchEndpoint;
        return;
    }
    EndpointSlot& slot = it->second;
    ClockState& clock = ClockFor(slot.clockKey);
    // Feedback is produced whether or not the clock is valid; validity matters for captured data.
    if (slot.feedback) {
        slot.feedback->ProduceInto(busFrame, maxBytes, clock.clock, packet);
        return;
    }
    // Bus frames are converted to the time unit of validFromHns before the comparison.
    bool valid = IsClockValid(clock, busFrame * BusUnitHns(profile_.speed));
    slot.in->ProduceInto(busFrame, maxBytes, clock.clock, valid, packet);
}

IsoStatus Device::ConsumePacket(uint8_t endpointAddress, uint64_t busFrame, ByteView data) {
    std::lock_guard<std::mutex> lock(mu_);
    if (removed_) return IsoStatus::DeviceRemoved;
    auto it = endpoints_.find(endpointAddress);
    if (it == endpoints_.end() || !it->second.active || !it->second.out) return IsoStatus::NoSuchEndpoint;
    // The rate is adjusted before the packet is consumed, so the packet that reveals a new rate is
    // already handled at that rate. FollowRate relies on the slot having an OUT side, which the
    // test above ensures.
    if (it->second.follower) FollowRate(it->second, busFrame, data.size());
    it->second.out->Consume(busFrame, data, ClockFor(it->second.clockKey).clock);
    return IsoStatus::Ok;
}

// Lets OUT endpoints play out what they hold up to the given time, even when no packet arrives to
// move them along.
void Device::AdvanceTo(uint64_t nowHns) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [address, slot] : endpoints_) {
        if (slot.active && slot.out) slot.out->DrainTo(nowHns, ClockFor(slot.clockKey).clock);
    }
}

// ---- Faults -------------------------------------------------------------------

void Device::Remove() {
    std::lock_guard<std::mutex> lock(mu_);
    removed_ = true;
}

bool Device::Removed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return removed_;
}

// IDs count upwards and aren't handed out twice by this counter. A fault that used up its count is
// already gone, and removing it by ID then does nothing.
int Device::AddFault(const RequestFault& fault) {
    std::lock_guard<std::mutex> lock(mu_);
    int id = nextFaultId_++;
    faults_[id] = fault;
    return id;
}

void Device::RemoveFault(int id) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.erase(id);
}

void Device::ClearFaults() {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.clear();
}

// The fault goes to the endpoint object of the running stream, so the stream must be open, and the
// next selection of an alternate setting with this address discards the fault.
bool Device::InjectDataFault(uint8_t endpointAddress, const DataFault& fault) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = endpoints_.find(endpointAddress);
    if (it == endpoints_.end() || !it->second.active || !it->second.in) return false;
    it->second.in->InjectFault(fault);
    return true;
}

bool Device::InjectFeedbackFault(uint8_t endpointAddress, const FeedbackFault& fault) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = endpoints_.find(endpointAddress);
    if (it == endpoints_.end() || !it->second.active || !it->second.feedback) return false;
    it->second.feedback->InjectFault(fault);
    return true;
}

// An empty value hands the decision back to the clock's start time. An unknown ID is ignored, and
// a rebuild for another configuration drops the override.
void Device::SetClockValidOverride(uint8_t clockId, std::optional<bool> valid) {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = clocks_.find(clockId); it != clocks_.end()) it->second.override = valid;
}

// ---- Log and state ------------------------------------------------------------

std::vector<RequestLogEntry> Device::Log() const {
    std::lock_guard<std::mutex> lock(mu_);
    return {log_.begin(), log_.end()};
}

uint64_t Device::RequestCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requestCount_;
}

size_t Device::LogSize() const {
    std::lock_guard<std::mutex> lock(mu_);
    return log_.size();
}

// Resets the counter with the log, so both start from zero together.
void Device::ClearLog() {
    std::lock_guard<std::mutex> lock(mu_);
    log_.clear();
    requestCount_ = 0;
}

bool Device::Configured() const {
    std::lock_guard<std::mutex> lock(mu_);
    return configuration_ != 0;
}

uint8_t Device::Address() const {
    std::lock_guard<std::mutex> lock(mu_);
    return address_;
}

std::optional<uint8_t> Device::CurrentAlternate(uint8_t interfaceNumber) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = alternate_.find(interfaceNumber);
    if (configuration_ == 0 || it == alternate_.end()) return std::nullopt;
    return it->second;
}

// Lists the endpoints as the descriptors give them, of all transfer types, and not just those with
// a slot.
std::vector<EndpointModel> Device::ActiveEndpoints() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<EndpointModel> active;
    if (configuration_ == 0) return active;
    for (const auto& [number, alt] : alternate_) {
        if (const AlternateModel* a = model_->FindAlternate(number, alt)) {
            active.insert(active.end(), a->endpoints.begin(), a->endpoints.end());
        }
    }
    return active;
}

bool Device::EndpointHalted(uint8_t endpointAddress) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = halted_.find(endpointAddress);
    return it != halted_.end() && it->second;
}

// Reads with find, so asking about an unknown address adds no entry.
uint32_t Device::ClearHaltCount(uint8_t endpointAddress) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = clearHalts_.find(endpointAddress);
    return it == clearHalts_.end() ? 0 : it->second;
}

// Gives the nominal rate, without the drift that the clock may have.
std::optional<uint32_t> Device::ClockRate(uint8_t clockId) const {
    std::lock_guard<std::mutex> lock(mu_);
    const ClockState* c = FindClock(clockId);
    if (c == nullptr) return std::nullopt;
    return c->clock.NominalHz();
}

bool Device::ClockValid(uint8_t clockId, uint64_t nowHns) const {
    std::lock_guard<std::mutex> lock(mu_);
    const ClockState* c = FindClock(clockId);
    return c != nullptr && IsClockValid(*c, nowHns);
}

std::optional<uint8_t> Device::SelectorPin(uint8_t selectorId) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = selectorPins_.find(selectorId);
    if (it == selectorPins_.end()) return std::nullopt;
    return it->second;
}

// Tells the rate an interface runs at, or would run at if opened: when it is idle on setting 0,
// alternate setting 1 answers in its place.
std::optional<uint32_t> Device::StreamRate(uint8_t interfaceNumber) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto current = alternate_.find(interfaceNumber);
    uint8_t altNumber = current != alternate_.end() && current->second != 0 ? current->second : 1;
    const AlternateModel* alt = model_->FindAlternate(interfaceNumber, altNumber);
    if (alt == nullptr) return std::nullopt;
    uint8_t dataEndpoint = 0;
    for (const EndpointModel& ep : alt->endpoints) {
        if (UsageTypeOf(ep.bmAttributes) != UsageType::Feedback) {
            dataEndpoint = ep.bEndpointAddress;
            break;
        }
    }
    uint16_t key = ClockKeyFor(*alt, dataEndpoint);
    const ClockState* c = FindClock(key);
    // The orphan clock doesn't exist until a stream needs it. This is the rate ClockFor would
    // create it with.
    if (c == nullptr && key == OrphanClockKey) return DefaultRateHz;
    if (c == nullptr) {
        // A clock that follows the data is created when its setting is selected, so before that
        // the first rate of the format has to serve.
        if (model_->version == UacVersion::Uac1) {
            StreamFormat f = model_->FormatOf(*alt);
            if (f.rateRange) return f.rateRange->tLowerSamFreq;
            if (!f.rates.empty()) return f.rates.front();
        }
        return std::nullopt;
    }
    return c->clock.NominalHz();
}

// The value is also kept on the device, because SelectAlternate makes new endpoint objects that
// must start with it.
void Device::SetCaptureCounterBits(uint8_t bits) {
    std::lock_guard<std::mutex> lock(mu_);
    captureCounterBits_ = bits;
    for (auto& [address, slot] : endpoints_) {
        if (slot.in) slot.in->SetCounterBits(bits);
    }
}

void Device::SetRenderCheckBits(uint8_t bits) {
    std::lock_guard<std::mutex> lock(mu_);
    renderCheckBits_ = bits;
    for (auto& [address, slot] : endpoints_) {
        if (slot.out) slot.out->SetCheckBits(bits);
    }
}

// Reaches the clocks that exist at the time of the call; a rebuild for another configuration
// starts again from the profile's drift.
void Device::SetDriftPpm(double ppm, uint64_t nowHns) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [key, c] : clocks_) c.clock.SetDriftPpm(ppm, nowHns);
}

// Channel 0 is the master, so a stereo unit answers for 0, 1 and 2. A higher number or an unknown
// unit gives no value, as in Volume.
std::optional<bool> Device::Mute(uint8_t unitId, uint8_t channel) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = features_.find(unitId);
    if (it == features_.end() || channel >= it->second.channels.size()) return std::nullopt;
    return it->second.channels[channel].mute;
}

std::optional<int16_t> Device::Volume(uint8_t unitId, uint8_t channel) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = features_.find(unitId);
    if (it == features_.end() || channel >= it->second.channels.size()) return std::nullopt;
    return it->second.channels[channel].volume;
}

void Device::SetConnector(uint8_t terminalId, const ConnectorState& state) {
    std::lock_guard<std::mutex> lock(mu_);
    connectors_[terminalId] = state;
}

uint16_t Device::StreamMode(uint8_t interfaceNumber) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = streamModes_.find(interfaceNumber);
    return it == streamModes_.end() ? 0 : it->second;
}

// An inactive slot still answers here, as in Capture and Feedback, so the figures can be collected
// after the stream has stopped.
std::optional<RenderStats> Device::Render(uint8_t endpointAddress) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = endpoints_.find(endpointAddress);
    if (it == endpoints_.end() || !it->second.out) return std::nullopt;
    return it->second.out->Stats();
}

std::optional<CaptureStats> Device::Capture(uint8_t endpointAddress) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = endpoints_.find(endpointAddress);
    if (it == endpoints_.end() || !it->second.in) return std::nullopt;
    return it->second.in->Stats();
}

std::optional<FeedbackStats> Device::Feedback(uint8_t endpointAddress) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = endpoints_.find(endpointAddress);
    if (it == endpoints_.end() || !it->second.feedback) return std::nullopt;
    return it->second.feedback->Stats();
}

std::vector<PacketSizeRecord> Device::CapturePacketSizes(uint8_t endpointAddress) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = endpoints_.find(endpointAddress);
    if (it == endpoints_.end() || !it->second.in) return {};
    return it->second.in->History();
}

// ---- Round-trip probe ----------------------------------------------------------

std::optional<uint64_t> Device::ClockFramesAt(uint8_t endpointAddress, uint64_t nowHns) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = endpoints_.find(endpointAddress);
    if (it == endpoints_.end()) return std::nullopt;
    const ClockState* clock = FindClock(it->second.clockKey);
    if (clock == nullptr) return std::nullopt;
    return clock->clock.FramesAt(nowHns);
}

// Takes the lock itself, so callers must not hold it. The delay is looked up by the exact nominal
// rate of the endpoint's clock; a rate without an entry counts as no delay.
ConverterDelay Device::ConverterDelayOf(uint8_t endpointAddress) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = endpoints_.find(endpointAddress);
    const ClockState* clock = it == endpoints_.end() ? nullptr : FindClock(it->second.clockKey);
    if (clock == nullptr) return {};
    for (const ConverterDelay& d : profile_.behaviour.converterDelays) {
        if (d.rateHz == clock->clock.NominalHz()) return d;
    }
    return {clock->clock.NominalHz(), 0, 0};
}

std::optional<uint64_t> Device::SampledFrame(uint8_t captureEndpoint, uint64_t counterFrame) const {
    // Must come before the lock below: ConverterDelayOf locks the same mutex, which isn't
    // recursive, and would deadlock.
    ConverterDelay delay = ConverterDelayOf(captureEndpoint);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = endpoints_.find(captureEndpoint);
    if (it == endpoints_.end() || !it->second.in) return std::nullopt;
    std::optional<uint64_t> anchor = it->second.in->AnchorFrames();
    if (!anchor) return std::nullopt;
    // Translates a frame number of the capture counter to a frame of the device clock and goes
    // back by the converter's input delay. With an anchor of 1000, counter frame 480 and a delay
    // of 32, the sound was sampled at frame 1448.
    return *anchor + counterFrame - delay.inputFrames;
}

std::optional<SampleLayout> Device::EndpointLayout(uint8_t endpointAddress) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = endpoints_.find(endpointAddress);
    if (it == endpoints_.end() || !it->second.active) return std::nullopt;
    if (it->second.in) return it->second.in->Layout();
    if (it->second.out) return it->second.out->Layout();
    return std::nullopt;
}

// Both endpoints are checked before anything is armed, so a failed call leaves the render endpoint
// as it was.
bool Device::ArmPlayProbe(uint8_t renderEndpoint, std::optional<uint8_t> captureEndpoint) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = endpoints_.find(renderEndpoint);
    if (it == endpoints_.end() || !it->second.active || !it->second.out) return false;
    SampleLayout counter = it->second.out->Layout();
    if (captureEndpoint) {
        auto in = endpoints_.find(*captureEndpoint);
        if (in == endpoints_.end() || !in->second.active || !in->second.in) return false;
        // With a capture endpoint given, the probe uses that endpoint's sample layout, which may
        // differ from the render side's; otherwise the render layout serves.
        counter = in->second.in->Layout();
    }
    it->second.out->ArmPlayProbe(counter);
    return true;
}

std::vector<PlayRecord> Device::HeardFrames(uint8_t renderEndpoint) const {
    // Fetched before locking, for the same reason as in SampledFrame.
    ConverterDelay delay = ConverterDelayOf(renderEndpoint);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = endpoints_.find(renderEndpoint);
    if (it == endpoints_.end() || !it->second.out) return {};
    const std::deque<PlayRecord>& played = it->second.out->PlayRecords();
    std::vector<PlayRecord> heard(played.begin(), played.end());
    // Shifts copies, so the endpoint's own records stay as played. A frame played at 5000 with an
    // output delay of 40 is heard at 5040.
    for (PlayRecord& r : heard) r.playedFrame += delay.outputFrames;
    return heard;
}

}  // namespace sim::usb
