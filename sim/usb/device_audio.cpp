// The audio class requests of the simulated device: clock sources and
// selectors, feature units and terminal connectors on the Audio Control
// interface, and the 1.0 endpoint sampling-frequency control.
//
// A request for a control that the entity's descriptor does not declare, or
// declares read-only when the host writes it, stalls, as does any request
// whose length does not fit its control.
#include <algorithm>

#include "sim/usb/device.h"

namespace sim::usb {

namespace {

// EntityRequest and EndpointClassRequest compare the whole bmRequestType with these four values,
// so the direction, type and recipient bits must match together.
constexpr uint8_t GetInterfaceRequest = RequestType::DirectionIn | RequestType::Class | RequestType::Interface;
constexpr uint8_t SetInterfaceRequest = RequestType::Class | RequestType::Interface;
constexpr uint8_t GetEndpointRequest = RequestType::DirectionIn | RequestType::Class | RequestType::Endpoint;
constexpr uint8_t SetEndpointRequest = RequestType::Class | RequestType::Endpoint;
// -infinity dB: silence, a legal volume value outside every range.
constexpr int16_t VolumeSilence = INT16_MIN;

// Little-endian, low byte first, cut to the given width: Le(48000, 3) gives 80 BB 00. Widths stay
// at four or below, since value has only 32 bits to shift out.
Bytes Le(uint32_t value, size_t bytes) {
    Bytes b;
    for (size_t i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return b;
}

// The device stores what the host asks for, within its ranges: clamped to
// the overall limits, into the nearest subrange when between two, and onto
// the subrange's resolution grid.
int16_t FitVolume(const std::vector<VolumeSubrange>& ranges, int16_t value) {
    // Silence bypasses the clamp, which would otherwise raise it to a subrange's minimum. Without
    // ranges there is no limit to apply, and best would stay null below.
    if (value == VolumeSilence || ranges.empty()) return value;
    const VolumeSubrange* best = nullptr;
    int32_t bestDistance = INT32_MAX;
    for (const VolumeSubrange& r : ranges) {
        // The distance is 0 inside the subrange. It is held in 32 bits because two int16_t values
        // can lie up to 65535 apart.
        int32_t distance = value < r.wMIN ? r.wMIN - value : (value > r.wMAX ? value - r.wMAX : 0);
        // The strict comparison lets the earlier subrange win a tie: with -100..-50 and 0..50, a
        // request for -25 is 25 from both and becomes -50.
        if (distance < bestDistance) {
            best = &r;
            bestDistance = distance;
        }
    }
    int32_t v = std::clamp<int32_t>(value, best->wMIN, best->wMAX);
    // The grid starts at wMIN, not at 0, and the division rounds down, so the result never leaves
    // the subrange. With wMIN -2560 and wRES 256, a value of -1000 is 1560 above the minimum,
    // which makes 6 whole steps and gives -1024.
    if (best->wRES != 0) v = best->wMIN + (v - best->wMIN) / best->wRES * best->wRES;
    return static_cast<int16_t>(v);
}

}  // namespace

bool Device::RateSupported(const ClockState& c, uint32_t rate) const {
    for (const RateSubrange& r : c.ranges) {
        if (rate < r.dMIN || rate > r.dMAX) continue;
        // A rate must lie on the grid counted from dMIN. A single-rate subrange needs no grid, and
        // a dRES of 0 accepts the whole span; testing it first also keeps the modulo from dividing
        // by zero.
        if (r.dMIN == r.dMAX || r.dRES == 0 || (rate - r.dMIN) % r.dRES == 0) return true;
    }
    return false;
}

Device::FeatureState* Device::FindFeature(const EntityModel& e) {
    auto it = features_.find(e.id);
    return it == features_.end() ? nullptr : &it->second;
}

Device::Outcome Device::ClassRequest(const SetupPacket& s, ByteView out, uint64_t now) {
    // Interfaces and their endpoints exist only in the configured state.
    if (configuration_ == 0) return {};
    switch (s.bmRequestType & RequestType::RecipientMask) {
        case RequestType::Interface: {
            // wIndex carries the interface in its low byte and the entity in its high byte: 0x0A01
            // is entity 10 on interface 1. Entity 0 would address the interface itself, which has
            // no control here, so it stalls.
            uint8_t number = static_cast<uint8_t>(s.wIndex);
            uint8_t entity = static_cast<uint8_t>(s.wIndex >> 8);
            if (!model_->acInterface || number != *model_->acInterface || entity == 0) return {};
            return EntityRequest(s, out, now);
        }
        case RequestType::Endpoint: return EndpointClassRequest(s, out, now);
        default: return {};
    }
}

Device::Outcome Device::EntityRequest(const SetupPacket& s, ByteView out, uint64_t now) {
    const EntityModel* e = model_->FindEntity(static_cast<uint8_t>(s.wIndex >> 8));
    if (e == nullptr || s.bmRequestType != (s.IsIn() ? GetInterfaceRequest : SetInterfaceRequest)) return {};
    // Feature units are answered for both class versions, so they are taken before the version
    // check; the other entities handled below have requests in 2.0 only.
    if (e->subtype == AcSubtype::FeatureUnit) return FeatureUnitRequest(*e, s, out);
    if (model_->version != UacVersion::Uac2) return {};
    switch (e->subtype) {
        case AcSubtype::ClockSource: return ClockSourceRequest(*e, s, out, now);
        case AcSubtype::ClockSelector: return ClockSelectorRequest(*e, s, out);
        case AcSubtype::InputTerminal:
        case AcSubtype::OutputTerminal: return TerminalRequest(*e, s);
        case AcSubtype::ClockMultiplier: {
            uint8_t selector = static_cast<uint8_t>(s.wValue >> 8);
            bool known = selector == ClockMultiplierControl::Numerator || selector == ClockMultiplierControl::Denominator;
            if (!s.IsIn() || s.bRequest != Uac2Request::Cur || !known || (s.wValue & 0xFF) != 0) return {};
            // A control the descriptor declares absent stalls.
            uint8_t controls = model_->EntityByte(*e, 5);
            // Each control has two bits, starting at bit 0 for selector 1 and at bit 2 for
            // selector 2. The known check above keeps the shift from going negative.
            if (((controls >> (2 * (selector - 1))) & 0x3) == 0) return {};
            // Keeps its default ratio when the profile has no entry for this multiplier; if
            // several entries match, the last one counts.
            MultiplierBehaviour ratio;
            for (const MultiplierBehaviour& m : profile_.behaviour.multipliers)
                if (m.clockId == e->id) ratio = m;
            return Acked(Le(selector == ClockMultiplierControl::Numerator ? ratio.numerator : ratio.denominator, 2));
        }
        default: return {};
    }
}

Device::Outcome Device::ClockSourceRequest(const EntityModel& e, const SetupPacket& s, ByteView out, uint64_t now) {
    if ((s.wValue & 0xFF) != 0) return {};
    uint8_t bmControls = model_->EntityByte(e, 5);
    // In 2.0 the clock's key is its entity ID. This is a reference into the device's state, so a
    // rate set here is what later requests read.
    ClockState& clock = ClockFor(e.id);
    switch (s.wValue >> 8) {
        case ClockSourceControl::SamFreq: {
            // Two access bits: 0 is absent, 1 read-only, 3 host-programmable. Reads need a nonzero
            // value, while a write needs exactly 3.
            uint8_t access = bmControls & 0x3;
            if (access == 0) return {};
            if (s.IsIn() && s.bRequest == Uac2Request::Cur) return Acked(Le(clock.clock.NominalHz(), 4));
            if (s.IsIn() && s.bRequest == Uac2Request::Range) {
                Bytes reply;
                reply.reserve(2 + clock.ranges.size() * 12);
                // The reply is a 2-byte count followed by 12 bytes per subrange, so two subranges
                // make 26 bytes.
                PutLe16(reply, static_cast<uint16_t>(clock.ranges.size()));
                for (const RateSubrange& r : clock.ranges)
                    for (uint32_t v : {r.dMIN, r.dMAX, r.dRES}) PutLe32(reply, v);
                return Acked(std::move(reply));
            }
            if (!s.IsIn() && s.bRequest == Uac2Request::Cur && access == 0x3 && out.size() == 4) {
                uint32_t rate = GetLe32(out.data());
                // Checked before anything changes, so a stalled request leaves the rate and the
                // validity time as they were.
                if (!RateSupported(clock, rate)) return {};
                clock.clock.SetRate(rate, now);
                // The clock relocks after every frequency request.
                clock.validFromHns = now + clock.validDelayHns;
                // Comes last, once the clock already holds its new rate and validity time.
                OnRateChanged(e.id);
                return Acked();
            }
            return {};
        }
        case ClockSourceControl::ClockValid: {
            // Validity uses bits 2 and 3 of the same control byte and can only be read.
            if (((bmControls >> 2) & 0x3) == 0 || !s.IsIn() || s.bRequest != Uac2Request::Cur) return {};
            return Acked({static_cast<uint8_t>(IsClockValid(clock, now) ? 1 : 0)});
        }
        default: return {};
    }
}

Device::Outcome Device::ClockSelectorRequest(const EntityModel& e, const SetupPacket& s, ByteView out) {
    if ((s.wValue >> 8) != ClockSelectorControl || (s.wValue & 0xFF) != 0 || s.bRequest != Uac2Request::Cur) return {};
    uint8_t pins = model_->EntityByte(e, 4);
    // The list of pin sources starts at byte 5 and is one byte per pin, so the control byte comes
    // after it: with 2 pins it is byte 7.
    uint8_t access = model_->EntityByte(e, 5 + pins) & 0x3;
    uint8_t& pin = selectorPins_[e.id];
    if (access == 0) return {};
    if (s.IsIn()) return Acked({pin});
    // Pins count from 1, so 0 and anything above the pin count stall and the old pin stays
    // selected.
    if (access != 0x3 || out.size() != 1 || out[0] == 0 || out[0] > pins) return {};
    pin = out[0];
    // The new pin must be stored first, because the endpoints are bound again according to the
    // selected pins.
    RebindClocks();
    return Acked();
}

Device::Outcome Device::FeatureUnitRequest(const EntityModel& e, const SetupPacket& s, ByteView out) {
    FeatureState* f = FindFeature(e);
    uint8_t selector = static_cast<uint8_t>(s.wValue >> 8);
    // Channel 0 is the master channel. The size check below bounds the index for the channel state
    // and for the descriptor offsets.
    uint8_t channel = static_cast<uint8_t>(s.wValue);
    if (f == nullptr || channel >= f->channels.size()) return {};
    if (selector != FeatureControl::Mute && selector != FeatureControl::Volume) return {};
    // Selectors count from 1 but control bits from 0: mute is control 0 and volume control 1.
    unsigned control = selector - 1u;

    bool readable;
    bool writable;
    if (model_->version == UacVersion::Uac2) {
        // 2.0 has a 4-byte bitmap per channel with two bits per control. Volume on channel 1 is
        // read from the bitmap at byte 9, bits 2 and 3.
        uint32_t bits = (model_->EntityLe32(e, 5 + 4 * channel) >> (2 * control)) & 0x3;
        readable = bits == 0x1 || bits == 0x3;
        writable = bits == 0x3;
    } else {
        // 1.0 declares the bitmap size itself: with size 2, channel 1 uses bytes 8 and 9. Reading
        // stops after four bytes so that the shift stays within 32 bits.
        uint8_t size = model_->EntityByte(e, 5);
        uint32_t bits = 0;
        for (uint8_t i = 0; i < size && i < 4; ++i) {
            bits |= static_cast<uint32_t>(model_->EntityByte(e, 6 + size * channel + i)) << (8 * i);
        }
        // 1.0 has a single bit per control, so a declared control is both readable and writable.
        readable = writable = ((bits >> control) & 1) != 0;
    }

    Channel& ch = f->channels[channel];
    bool mute = selector == FeatureControl::Mute;
    if (s.IsIn()) {
        if (!readable) return {};
        bool cur = model_->version == UacVersion::Uac2 ? s.bRequest == Uac2Request::Cur : s.bRequest == Uac1Request::GetCur;
        if (cur) {
            if (mute) return Acked({static_cast<uint8_t>(ch.mute ? 1 : 0)});
            return Acked(Le(static_cast<uint16_t>(ch.volume), 2));
        }
        // Mute is a boolean with a current value only; range, minimum, maximum and resolution
        // requests for it stall.
        if (mute) return {};
        if (model_->version == UacVersion::Uac2) {
            if (s.bRequest != Uac2Request::Range) return {};
            Bytes reply;
            reply.reserve(2 + f->ranges.size() * 6);
            PutLe16(reply, static_cast<uint16_t>(f->ranges.size()));
            for (const VolumeSubrange& r : f->ranges)
                for (uint16_t v : {static_cast<uint16_t>(r.wMIN), static_cast<uint16_t>(r.wMAX), r.wRES}) PutLe16(reply, v);
            return Acked(std::move(reply));
        }
        // 1.0 can report only one minimum and one maximum, so the subranges are merged: -100..-50
        // and 0..50 read as -100 and 50. A volume set inside the gap is still moved into a
        // subrange by FitVolume.
        int16_t lo = INT16_MAX;
        int16_t hi = INT16_MIN;
        for (const VolumeSubrange& r : f->ranges) {
            lo = std::min(lo, r.wMIN);
            hi = std::max(hi, r.wMAX);
        }
        switch (s.bRequest) {
            case Uac1Request::GetMin: return Acked(Le(static_cast<uint16_t>(lo), 2));
            case Uac1Request::GetMax: return Acked(Le(static_cast<uint16_t>(hi), 2));
            case Uac1Request::GetRes: return Acked(Le(f->ranges.front().wRES, 2));
            default: return {};
        }
    }

    uint8_t setCur = model_->version == UacVersion::Uac2 ? Uac2Request::Cur : Uac1Request::SetCur;
    if (!writable || s.bRequest != setCur) return {};
    if (mute) {
        if (out.size() != 1) return {};
        // Any nonzero byte mutes, and it reads back as 1.
        ch.mute = out[0] != 0;
        return Acked();
    }
    if (out.size() != 2) return {};
    // The fitted value is what gets stored, so the host may read back a different volume from the
    // one it sent.
    ch.volume = FitVolume(f->ranges, static_cast<int16_t>(GetLe16(out.data())));
    return Acked();
}

Device::Outcome Device::TerminalRequest(const EntityModel& e, const SetupPacket& s) {
    if ((s.wValue >> 8) != TerminalConnectorControl || (s.wValue & 0xFF) != 0) return {};
    if (!s.IsIn() || s.bRequest != Uac2Request::Cur) return {};
    // The control bitmap sits at a different offset in each terminal descriptor, because the input
    // terminal lists its channels before it. The connector control is bits 2 and 3 in both.
    uint16_t bmControls =
        e.subtype == AcSubtype::InputTerminal ? model_->EntityLe16(e, 14) : model_->EntityLe16(e, 9);
    if (((bmControls >> 2) & 0x3) == 0) return {};
    const ConnectorState& c = connectors_[e.id];
    // The reply has a fixed layout of 6 bytes: channel count, 4-byte channel configuration, name
    // string index.
    Bytes reply{c.bNrChannels};
    Bytes config = Le(c.bmChannelConfig, 4);
    reply.insert(reply.end(), config.begin(), config.end());
    reply.push_back(c.iChannelNames);
    return Acked(reply);
}

Device::Outcome Device::EndpointClassRequest(const SetupPacket& s, ByteView out, uint64_t now) {
    // In 2.0 the rate belongs to clock source entities, so endpoints take no class request there.
    if (model_->version != UacVersion::Uac1) return {};
    if (s.bmRequestType != (s.IsIn() ? GetEndpointRequest : SetEndpointRequest)) return {};
    if ((s.wValue >> 8) != Uac1EndpointControl::SamplingFreq || (s.wValue & 0xFF) != 0 || (s.wIndex >> 8) != 0) {
        return {};
    }
    uint8_t address = static_cast<uint8_t>(s.wIndex);

    // The alternate setting that answers: the selected one when it holds the
    // endpoint, else the first that does.
    const AlternateModel* alt = nullptr;
    for (const auto& [number, selected] : alternate_) {
        const AlternateModel* a = model_->FindAlternate(number, selected);
        if (a == nullptr) continue;
        for (const EndpointModel& ep : a->endpoints) {
            if (ep.bEndpointAddress == address) alt = a;
        }
    }
    // Lets the host read or set the rate before it selects the alternate setting that holds the
    // endpoint.
    if (alt == nullptr) alt = model_->AlternateWithEndpoint(address);
    if (alt == nullptr) return {};
    bool hasControl = false;
    for (const EndpointModel& ep : alt->endpoints) {
        if (ep.bEndpointAddress == address) hasControl = HasSamplingFreqControl(ep);
    }

    // The device has one clock: any endpoint with the control moves it, one
    // without reports it (or, following its data, the rate it locked to).
    if (s.IsIn()) {
        if (s.bRequest != Uac1Request::GetCur) return {};
        // The profile decides whether an endpoint that does not declare the control still answers
        // a read; writes to it stall regardless.
        if (!hasControl && !profile_.behaviour.uac1GetCurWithoutControl) return {};
        const ClockState* own = FindClock(static_cast<uint16_t>(FollowerClockKeyBase | address));
        // Endpoint 0x01 would have its own clock under key 0x201. That clock is used only if it
        // exists and the endpoint lacks the control; otherwise the shared clock answers.
        const ClockState& clock = own != nullptr && !hasControl ? *own : ClockFor(Uac1ClockKey);
        return Acked(Le(clock.clock.NominalHz(), 3));
    }
    if (s.bRequest != Uac1Request::SetCur || !hasControl || out.size() != 3) return {};
    uint32_t rate = GetLe24(out.data());
    // The rate must be one that the answering alternate's format offers, even though the clock it
    // moves is shared by the whole device.
    if (!model_->FormatOf(*alt).OffersRate(rate)) return {};
    ClockFor(Uac1ClockKey).clock.SetRate(rate, now);
    // Passes the shared clock's key rather than the endpoint address, since the change concerns
    // whatever runs on that clock.
    OnRateChanged(Uac1ClockKey);
    return Acked();
}

}  // namespace sim::usb
