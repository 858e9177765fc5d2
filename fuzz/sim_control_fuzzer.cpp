// Arbitrary requests and isochronous packets against a simulated device of
// any registered profile (device_ops.h spells the input). The device must
// answer within the rules of its control pipe whatever a host sends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device_ops.h"
#include "sim/usb/device.h"
#include "sim/usb/profiles/profiles.h"

namespace {

using namespace sim::usb;
using fenlow::fuzz::Op;
using fenlow::fuzz::OpCount;

void Require(bool ok) {
    if (!ok) __builtin_trap();
}

// Reads past the end never fail: U8 and U16 give zeros and Take gives fewer bytes, so an input cut
// off anywhere still spells whole operations. pos_ never exceeds size_.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return pos_ >= size_; }
    uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
    // Low byte first: 0x34 0x12 reads as 0x1234. The separate statement fixes the order, since C++
    // leaves the operands of | unsequenced.
    uint16_t U16() {
        uint16_t lo = U8();
        return static_cast<uint16_t>(lo | U8() << 8);
    }
    // Clamps n to what is left: with size_ 10 and pos_ 8, a request for 5 yields 2 bytes.
    ByteView Take(size_t n) {
        n = std::min(n, size_ - std::min(pos_, size_));
        ByteView v(data_ + pos_, n);
        pos_ += n;
        return v;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<std::string> names = AllProfileNames();
    if (size == 0) return 0;
    Reader in(data, size);
    Device d(*FindProfile(names[in.U8() % names.size()]));
    profiles::InstallReplyFaults(d);
    const uint64_t unit = BusUnitHns(d.Speed());
    uint64_t now = 0;
    while (!in.Empty()) {
        // Moving the clock before the operation gives each one a later time than the last. The op
        // byte read next is what guarantees that the loop ends.
        now += MicroframeHns;
        switch (static_cast<Op>(in.U8() % OpCount)) {
            case Op::Control: {
                SetupPacket s;
                s.bmRequestType = in.U8();
                s.bRequest = in.U8();
                s.wValue = in.U16();
                s.wIndex = in.U16();
                s.wLength = in.U16();
                // wLength reaches the device unclamped while Take may return less, so an OUT
                // request near the end of the input can announce more data than it carries.
                ByteView out = s.IsIn() ? ByteView{} : in.Take(s.wLength);
                ControlReply r = d.Control(s, out, now);
                Require(r.data.size() <= s.wLength);
                Require(r.status == ControlStatus::Ack || r.data.empty());
                // Nothing here detaches the device, so it may refuse a request but not report
                // itself gone.
                Require(r.status != ControlStatus::NoDevice);
                break;
            }
            case Op::IsoIn: {
                uint8_t ep = in.U8();
                uint16_t slot = in.U16();
                IsoInPacket p = d.ProducePacket(ep, now / unit, slot);
                Require(p.status == IsoStatus::Ok || p.data.empty());
                break;
            }
            case Op::IsoOut: {
                uint8_t ep = in.U8();
                uint16_t length = in.U16();
                d.ConsumePacket(ep, now / unit, in.Take(length));
                break;
            }
            case Op::Wait:
                now += static_cast<uint64_t>(in.U16()) * MicroframeHns;
                d.AdvanceTo(now);
                break;
        }
    }
    // Whatever happened, the records stay readable.
    for (const EndpointModel& ep : d.ActiveEndpoints()) {
        // The results are dropped: the calls themselves are the test, made after arbitrary traffic
        // has shaped the device's state.
        d.Render(ep.bEndpointAddress);
        d.Capture(ep.bEndpointAddress);
        d.Feedback(ep.bEndpointAddress);
    }
    return 0;
}
