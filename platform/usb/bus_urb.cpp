// URBs on a PDO: validation, then the requests the bus answers itself
// (configuration and alternate settings, pipe requests, the frame number)
// and those it carries to the device (control, bulk and interrupt
// transfers; isochronous transfers go to the schedule).
//
// Everything a URB says is checked before it is used: the record's Length
// against the function (and against what the USBD library allocated), the
// pipe handle against the pipes of the current selection, the buffer
// against its length. A URB that fails a check is refused with
// STATUS_INVALID_PARAMETER and a USBD status that names the fault.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "ex/pool.h"
#include "machine/bugcheck.h"
#include "machine/machine.h"
#include "usb/bus_internal.h"
#include "usb/usbd_internal.h"

namespace usbbus {

namespace {

// DRIVER_VERIFIER_DETECTED_VIOLATION's first parameter for a URB sent twice.
constexpr ULONG_PTR UrbSubmittedTwice = 0x2001;

// ---------------------------------------------------------------------------
// Descriptors of the selected configuration

struct AlternateView {
    // Points into the descriptor block given to FindAlternate, not at a copy. A view may be read
    // only while that block's bytes stay where they are, which SelectConfigurationLocked relies on
    // when it moves the block into the device record.
    const USB_INTERFACE_DESCRIPTOR* Interface = nullptr;
    // In descriptor order and never more than bNumEndpoints. OpenInterface gives entry i to
    // Pipes[i] of the client's record, so the order here is the order the client sees.
    std::vector<const USB_ENDPOINT_DESCRIPTOR*> Endpoints;
};

// The interface descriptor (number, alternate) and the endpoint descriptors
// that follow it, inside the block; the walk stops at a descriptor that is
// shorter than 2 bytes or runs past the end. NULL Interface when not found,
// fewer endpoints than bNumEndpoints when the block lacks them.
AlternateView FindAlternate(const std::vector<UCHAR>& block, UCHAR number, UCHAR alternate)
{
    AlternateView view;
    size_t offset = 0;
    // Both the length and the type byte must lie inside the block before they are read. With a
    // 9-byte configuration, a 9-byte interface and one 7-byte endpoint descriptor, the offsets run
    // 0, 9, 18 and the walk ends at 25.
    while (offset + 2 <= block.size()) {
        UCHAR length = block[offset];
        UCHAR type = block[offset + 1];
        if (length < 2 || offset + length > block.size())
            break;
        const UCHAR* at = block.data() + offset;
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            // Once the wanted setting is found, the next interface descriptor ends its endpoint
            // list. Without this stop, the endpoints of the following setting would be counted as
            // this one's.
            if (view.Interface)
                break;
            auto* d = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(at);
            if (d->bInterfaceNumber == number && d->bAlternateSetting == alternate)
                view.Interface = d;
        } else if (view.Interface && type == USB_ENDPOINT_DESCRIPTOR_TYPE &&
                   length >= sizeof(USB_ENDPOINT_DESCRIPTOR) && view.Endpoints.size() < view.Interface->bNumEndpoints) {
            // Endpoints beyond bNumEndpoints are passed over by the size test above, so a count
            // mismatch in CheckAlternate can only mean too few.
            view.Endpoints.push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(at));
        }
        // Descriptors of other types, such as class-specific ones, are stepped over by their own
        // length. The length is at least 2 here, so the walk always moves forward.
        offset += length;
    }
    return view;
}

// wMaxPacketSize: bits 0-10 the transaction size, bits 11-12 the additional
// transactions of a high-speed periodic endpoint, bits 13-15 reserved.
constexpr USHORT MaxPacketReservedBits = 0xE000;
constexpr ULONG AdditionalTransactionsReserved = 3;
// bmAttributes bits 6-7 are reserved.
constexpr UCHAR EndpointAttributesReservedBits = 0xC0;
// A period is 2 to the power (bInterval - 1), so 16 gives 32768 units: at high speed that is 4096
// ms between packets.
constexpr UCHAR MaxPeriodExponent = 16;

// The endpoint rules the stack applies when a setting is selected, instead
// of masking what it cannot schedule: reserved bits set, the reserved
// transaction count, an isochronous endpoint that moves nothing in a
// setting that has endpoints (bandwidth is set aside for it), and a
// service interval outside what the speed and type allow (isochronous:
// exponent 1 to 16; interrupt: 1 to 255 frames at full speed, exponent 1
// to 16 at high speed). Bulk and control intervals are not scheduled.
bool IsEndpointValid(const USB_ENDPOINT_DESCRIPTOR* ep, DeviceSpeed speed)
{
    UCHAR type = ep->bmAttributes & USB_ENDPOINT_TYPE_MASK;
    bool high = speed == DeviceSpeed::High;
    bool periodic = type == USB_ENDPOINT_TYPE_ISOCHRONOUS || type == USB_ENDPOINT_TYPE_INTERRUPT;
    if ((ep->bmAttributes & EndpointAttributesReservedBits) || (ep->wMaxPacketSize & MaxPacketReservedBits))
        return false;
    // At full speed bits 11-12 are not tested, and MaxPacketOf does not multiply by them either.
    // The two functions have to agree on this, or a pipe could get a size that was never checked.
    if (high && periodic &&
        USB_ENDPOINT_ADDITIONAL_TRANSACTIONS(ep->wMaxPacketSize) == AdditionalTransactionsReserved)
        return false;
    if (type == USB_ENDPOINT_TYPE_ISOCHRONOUS)
        return USB_ENDPOINT_MAX_PACKET_SIZE(ep->wMaxPacketSize) != 0 && ep->bInterval >= 1 &&
               ep->bInterval <= MaxPeriodExponent;
    // bInterval is a byte, so at full speed only 0 falls outside 1 to 255 and no upper test is
    // needed.
    if (type == USB_ENDPOINT_TYPE_INTERRUPT)
        return ep->bInterval >= 1 && (!high || ep->bInterval <= MaxPeriodExponent);
    return true;
}

// Turns a view into the status the client is refused with, and changes nothing. The missing
// interface is tested first because the later checks dereference it. Endpoints are then judged in
// descriptor order, so with several bad ones the first decides the status.
USBD_STATUS CheckAlternate(const AlternateView& view, DeviceSpeed speed)
{
    if (!view.Interface)
        return USBD_STATUS_INTERFACE_NOT_FOUND;
    if (view.Endpoints.size() != view.Interface->bNumEndpoints)
        return USBD_STATUS_BAD_NUMBER_OF_ENDPOINTS;
    for (size_t i = 0; i < view.Endpoints.size(); ++i) {
        UCHAR address = view.Endpoints[i]->bEndpointAddress;
        // Endpoint number 0 belongs to the default pipe, and bits 4-6 of the address must be zero.
        // 0x80 fails the first test and 0x91 the second, while 0x81 passes both.
        if ((address & USB_ENDPOINT_ADDRESS_MASK) == 0 || (address & 0x70) != 0)
            return USBD_STATUS_BAD_ENDPOINT_ADDRESS;
        // The whole address is compared, direction bit included: 0x01 and 0x81 may stand side by
        // side in one setting, two times 0x81 may not.
        for (size_t j = 0; j < i; ++j)
            if (view.Endpoints[j]->bEndpointAddress == address)
                return USBD_STATUS_BAD_ENDPOINT_ADDRESS;
        if (!IsEndpointValid(view.Endpoints[i], speed))
            return USBD_STATUS_BAD_ENDPOINT_DESCRIPTOR;
    }
    return USBD_STATUS_SUCCESS;
}

// Gives the bytes per service interval. At high speed an isochronous wMaxPacketSize of 0x1400
// holds size 1024 and 2 additional transactions, so the result is 3 * 1024 = 3072. At full speed
// the same value gives 1024.
ULONG MaxPacketOf(const USB_ENDPOINT_DESCRIPTOR* ep, DeviceSpeed speed)
{
    ULONG size = USB_ENDPOINT_MAX_PACKET_SIZE(ep->wMaxPacketSize);
    UCHAR type = ep->bmAttributes & USB_ENDPOINT_TYPE_MASK;
    // High-bandwidth endpoints move up to three packets per microframe (the
    // reserved fourth never gets here: IsEndpointValid refuses it). At full
    // speed bits 11-12 carry nothing.
    if (speed == DeviceSpeed::High && (type == USB_ENDPOINT_TYPE_ISOCHRONOUS || type == USB_ENDPOINT_TYPE_INTERRUPT))
        size *= 1 + USB_ENDPOINT_ADDITIONAL_TRANSACTIONS(ep->wMaxPacketSize);
    return size;
}

// Reads bInterval as an exponent: 1 gives a packet every unit, 4 gives one every 8 units, which at
// high speed is one per millisecond.
ULONG PeriodOf(const USB_ENDPOINT_DESCRIPTOR* ep)
{
    // The clamp keeps the shift between 0 and 15. It matters for endpoints whose interval
    // IsEndpointValid lets through outside 1 to 16: bulk intervals are not checked, so 0 can
    // occur, and full-speed interrupt intervals go up to 255.
    ULONG interval = std::clamp<ULONG>(ep->bInterval, 1, 16);
    return 1u << (interval - 1);
}

// Pipes of an alternate setting, with new handles, written into the client's
// interface record.
InterfaceState OpenInterface(Hc& hc, Dev& dev, const AlternateView& view, PUSBD_INTERFACE_INFORMATION info)
{
    // The caller must have checked that info has room for one pipe record per endpoint of the
    // view, since the loop below writes Pipes[i] without a test. Both callers do so with
    // GET_USBD_INTERFACE_SIZE before anything changes.
    InterfaceState state;
    state.Number = view.Interface->bInterfaceNumber;
    state.Alternate = view.Interface->bAlternateSetting;
    // Handles are drawn anew even when the same setting is selected again. A client that keeps a
    // handle from the earlier selection then gets an invalid-handle status from FindPipe's callers
    // instead of reaching a pipe it did not open.
    state.Handle = NewHandleLocked(hc);
    info->Class = view.Interface->bInterfaceClass;
    info->SubClass = view.Interface->bInterfaceSubClass;
    info->Protocol = view.Interface->bInterfaceProtocol;
    info->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(state.Handle);
    info->NumberOfPipes = static_cast<ULONG>(view.Endpoints.size());
    for (size_t i = 0; i < view.Endpoints.size(); ++i) {
        const USB_ENDPOINT_DESCRIPTOR* ep = view.Endpoints[i];
        auto pipe = std::make_unique<Pipe>();
        pipe->Handle = NewHandleLocked(hc);
        pipe->EndpointAddress = ep->bEndpointAddress;
        pipe->bInterval = ep->bInterval;
        pipe->InterfaceNumber = state.Number;
        pipe->Type = static_cast<USBD_PIPE_TYPE>(ep->bmAttributes & USB_ENDPOINT_TYPE_MASK);
        pipe->MaxPacket = MaxPacketOf(ep, dev.Speed);
        pipe->PeriodUnits = PeriodOf(ep);
        USBD_PIPE_INFORMATION& p = info->Pipes[i];
        // The narrowing loses nothing: the largest value MaxPacketOf can return for a checked
        // endpoint is 3 * 2047 = 6141. The pipe record's fields not written here, such as
        // MaximumTransferSize, keep what the client put there.
        p.MaximumPacketSize = static_cast<USHORT>(pipe->MaxPacket);
        p.EndpointAddress = pipe->EndpointAddress;
        p.Interval = pipe->bInterval;
        p.PipeType = pipe->Type;
        p.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(pipe->Handle);
        state.Pipes.push_back(std::move(pipe));
    }
    return state;
}

// Looks a client's handle up among the pipes of the current selection. The handle is only
// compared, never followed as a pointer, so a stale or made-up value is simply not found. The Pipe
// returned sits behind a unique_ptr: its address holds until its interface is reopened or closed,
// which is why a transfer may keep it in OnPipe.
Pipe* FindPipe(Dev& dev, USBD_PIPE_HANDLE handle)
{
    if (!handle)
        return nullptr;
    for (auto& iface : dev.Interfaces)
        for (auto& p : iface.Pipes)
            if (p->Handle == reinterpret_cast<uintptr_t>(handle))
                return p.get();
    return nullptr;
}

// Call this only for a result that is not Ack. Anything but a stall counts as a device that does
// not respond, so an Ack passed in would be reported as a failure too.
USBD_STATUS WireFailure(const ControlResult& r)
{
    return r.Status == Handshake::Stall ? USBD_STATUS_STALL_PID : USBD_STATUS_DEV_NOT_RESPONDING;
}

// Ends every transfer on the device's pipes and forgets the pipes.
bool CloseInterfacesLocked(Hc& hc, Dev& dev)
{
    // The transfers must end before the pipes go: a queued transfer points at its Pipe through
    // OnPipe, and clearing Interfaces frees those objects. Delayed requests in the device's
    // control list are ended here as well, not just those on pipes.
    bool ended = EndDeviceLocked(hc, dev, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    dev.Interfaces.clear();
    dev.Configuration.clear();
    // Zero stands for an unconfigured device, and SelectInterfaceLocked refuses every request in
    // that state.
    dev.ConfigurationHandle = 0;
    return ended;
}

// ---------------------------------------------------------------------------
// Configuration and alternate settings

Outcome SelectConfigurationLocked(Hc& hc, Dev& dev, Transfer& t, ULONG64 now)
{
    // Works in two stages. First the descriptor and every interface record are checked and
    // collected in plans, with no change to the device, so a refusal leaves the old configuration
    // running. Then the old pipes are closed, the device is switched, and new pipes are opened
    // only once it has accepted every step.
    PURB urb = t.Urb;
    auto& u = urb->UrbSelectConfiguration;
    USHORT length = urb->UrbHeader.Length;
    PUSB_CONFIGURATION_DESCRIPTOR cd = u.ConfigurationDescriptor;

    // No descriptor means unconfigure: the pipes are closed and value 0 goes to the device. The
    // client's handle is cleared even if the device refuses, because the pipes behind it are gone
    // by then.
    if (!cd) {
        ServicePacketsLocked(hc, now);
        bool ended = CloseInterfacesLocked(hc, dev);
        ControlResult r = dev.Model->SelectConfiguration(0, now);
        u.ConfigurationHandle = nullptr;
        if (r.Status != Handshake::Ack)
            FailLocked(t, STATUS_UNSUCCESSFUL, WireFailure(r));
        // When old transfers were ended, their senders must hear of it before this request
        // completes. DoneAfterReady carries that demand to SubmitUrb, which sets AfterEnded.
        return ended ? Outcome::DoneAfterReady : Outcome::Done;
    }
    // These tests come before the copy because wTotalLength decides how many bytes are copied. A
    // total shorter than the 9-byte header could not even hold the configuration descriptor
    // itself.
    if (cd->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        cd->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        cd->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return RefuseLocked(dev, t, USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR);
    // The client's copy, as the platform takes it: wTotalLength bytes.
    std::vector<UCHAR> block(reinterpret_cast<const UCHAR*>(cd), reinterpret_cast<const UCHAR*>(cd) + cd->wTotalLength);

    // Info points into the client's URB, where the results are written later, and View points into
    // block. Neither owns anything, so a plan is good only for the length of this call.
    struct Plan {
        PUSBD_INTERFACE_INFORMATION Info;
        AlternateView View;
    };
    std::vector<Plan> plans;
    ULONG offset = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    // The interface records lie back to back in the URB, each as long as its own Length says. The
    // walk ends after bNumInterfaces records or when no room is left for one without pipes. A
    // client may list fewer interfaces than the descriptor has; those left out get no pipes and
    // cannot be selected later.
    while (plans.size() < cd->bNumInterfaces && offset + GET_USBD_INTERFACE_SIZE(0) <= length) {
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(urb) + offset);
        // The lower bound also keeps the walk moving: a Length of 0 would otherwise read the same
        // record over and over. The upper bound keeps the record inside the URB.
        if (info->Length < GET_USBD_INTERFACE_SIZE(0) || offset + info->Length > length)
            return RefuseLocked(dev, t, USBD_STATUS_INVALID_PARAMETER);
        AlternateView view = FindAlternate(block, info->InterfaceNumber, info->AlternateSetting);
        USBD_STATUS check = CheckAlternate(view, dev.Speed);
        if (check != USBD_STATUS_SUCCESS)
            return RefuseLocked(dev, t, check);
        // OpenInterface will write one pipe record per endpoint, so the room is checked now, while
        // a refusal still costs nothing. A setting with three endpoints needs a record with room
        // for three.
        if (info->Length < GET_USBD_INTERFACE_SIZE(view.Endpoints.size()))
            return RefuseLocked(dev, t, USBD_STATUS_BUFFER_TOO_SMALL);
        // Two records for one interface would leave two states with the same number, and
        // SelectInterfaceLocked would find only the first of them.
        for (const Plan& p : plans)
            if (p.Info->InterfaceNumber == info->InterfaceNumber)
                return RefuseLocked(dev, t, USBD_STATUS_INVALID_PARAMETER);
        plans.push_back({info, std::move(view)});
        offset += info->Length;
    }
    // Reached with no plan when bNumInterfaces is 0 or the URB is too short to hold even one
    // interface record.
    if (plans.empty())
        return RefuseLocked(dev, t, USBD_STATUS_INVALID_PARAMETER);

    // From here on the old configuration is given up. Packets already due are served first, so
    // that they still meet the old pipes and the old device state.
    ServicePacketsLocked(hc, now);
    bool ended = CloseInterfacesLocked(hc, dev);
    Outcome done = ended ? Outcome::DoneAfterReady : Outcome::Done;
    ControlResult r = dev.Model->SelectConfiguration(cd->bConfigurationValue, now);
    // The old pipes are closed already, so a device that refuses is left without a configuration:
    // its ConfigurationHandle stays 0 and the URB's handle is not written. A stall has its own
    // status here, unlike in WireFailure.
    if (r.Status != Handshake::Ack) {
        FailLocked(t, STATUS_UNSUCCESSFUL, r.Status == Handshake::Stall ? USBD_STATUS_SET_CONFIG_FAILED
                                                                        : USBD_STATUS_DEV_NOT_RESPONDING);
        return done;
    }
    for (const Plan& p : plans) {
        // A device that accepts a configuration starts with alternate setting 0 on every
        // interface, so only other settings need a request of their own.
        if (p.View.Interface->bAlternateSetting == 0)
            continue;
        r = dev.Model->SelectInterface(p.View.Interface->bInterfaceNumber, p.View.Interface->bAlternateSetting, now);
        if (r.Status != Handshake::Ack) {
            FailLocked(t, STATUS_UNSUCCESSFUL, WireFailure(r));
            return done;
        }
    }
    // Moving a vector hands over its storage without copying the bytes, so the descriptor pointers
    // in plans stay good for OpenInterface below. A copy followed by freeing block would leave
    // them dangling. SelectInterfaceLocked later looks up alternate settings in this block.
    dev.Configuration = std::move(block);
    dev.ConfigurationHandle = NewHandleLocked(hc);
    for (const Plan& p : plans)
        dev.Interfaces.push_back(OpenInterface(hc, dev, p.View, p.Info));
    u.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(dev.ConfigurationHandle);
    return done;
}

Outcome SelectInterfaceLocked(Hc& hc, Dev& dev, Transfer& t, ULONG64 now)
{
    PURB urb = t.Urb;
    auto& u = urb->UrbSelectInterface;
    USHORT length = urb->UrbHeader.Length;
    // The test for 0 is needed on its own: on an unconfigured device a client's null handle would
    // equal the stored 0 and pass the comparison.
    if (!dev.ConfigurationHandle || reinterpret_cast<uintptr_t>(u.ConfigurationHandle) != dev.ConfigurationHandle)
        return RefuseLocked(dev, t, USBD_STATUS_INVALID_PARAMETER);
    PUSBD_INTERFACE_INFORMATION info = &u.Interface;
    ULONG offset = offsetof(struct _URB_SELECT_INTERFACE, Interface);
    if (info->Length < GET_USBD_INTERFACE_SIZE(0) || offset + info->Length > length)
        return RefuseLocked(dev, t, USBD_STATUS_INVALID_PARAMETER);
    // Only interfaces opened by the last configuration request are found, even if the stored
    // descriptor block describes more.
    auto iface = std::find_if(dev.Interfaces.begin(), dev.Interfaces.end(),
                              [&](const InterfaceState& s) { return s.Number == info->InterfaceNumber; });
    if (iface == dev.Interfaces.end())
        return RefuseLocked(dev, t, USBD_STATUS_INTERFACE_NOT_FOUND);
    // The setting is looked up in the copy kept from the configuration request, as this URB
    // carries no descriptors. The block is not changed in this function, so the view's pointers
    // hold until the pipes are opened.
    AlternateView view = FindAlternate(dev.Configuration, info->InterfaceNumber, info->AlternateSetting);
    USBD_STATUS check = CheckAlternate(view, dev.Speed);
    if (check != USBD_STATUS_SUCCESS)
        return RefuseLocked(dev, t, check);
    if (info->Length < GET_USBD_INTERFACE_SIZE(view.Endpoints.size()))
        return RefuseLocked(dev, t, USBD_STATUS_BUFFER_TOO_SMALL);

    // The old setting's transfers end before the device switches; the old
    // handles stay valid (and idle) if it refuses.
    ServicePacketsLocked(hc, now);
    bool ended = false;
    // EndPipeLocked stands left of the || on purpose: the other way round, the first pipe that
    // ended something would keep the remaining pipes from being ended at all. Pipes of other
    // interfaces are not touched and go on streaming.
    for (auto& p : iface->Pipes)
        ended = EndPipeLocked(hc, *p, STATUS_CANCELLED, USBD_STATUS_CANCELED) || ended;
    Outcome done = ended ? Outcome::DoneAfterReady : Outcome::Done;
    ControlResult r = dev.Model->SelectInterface(info->InterfaceNumber, info->AlternateSetting, now);
    // The client's record and the pipes change only after the device has agreed. Storing the new
    // state then frees the old Pipe objects, and their handles are no longer found.
    if (r.Status != Handshake::Ack) {
        FailLocked(t, STATUS_UNSUCCESSFUL, WireFailure(r));
        return done;
    }
    *iface = OpenInterface(hc, dev, view, info);
    return done;
}

// ---------------------------------------------------------------------------
// Pipe requests

Outcome AbortPipeLocked(Hc& hc, Dev& dev, Transfer& t, ULONG64 now)
{
    Pipe* pipe = FindPipe(dev, t.Urb->UrbPipeRequest.PipeHandle);
    if (!pipe)
        return RefuseLocked(dev, t, USBD_STATUS_INVALID_PIPE_HANDLE);
    ServicePacketsLocked(hc, now);
    // An abort is no reset: the schedule goes on from the first unit the
    // ended transfers had not reached, so the next ASAP transfer starts there.
    if (!pipe->Queue.empty()) {
        const Transfer* first = pipe->Queue.front();
        // This must be worked out before EndPipeLocked takes the transfers away. The front
        // transfer is the earliest in the schedule: with StartUnit 1000, 3 packets serviced and a
        // period of 8, the next transfer starts at unit 1024. The cast makes the product 64 bits
        // wide. On an empty queue NextUnit stays as it was.
        pipe->NextUnit = first->StartUnit + ULONG64(first->Serviced) * first->PeriodUnits;
    }
    bool ended = EndPipeLocked(hc, *pipe, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    return ended ? Outcome::DoneAfterReady : Outcome::Done;
}

// An OUT pipe's data is taken up to the read-ahead before its frame: the
// send path delay, rounded up to whole milliseconds. Completions are handed
// back in batches of CompletionBatchFrames.
Outcome PathDelaysLocked(Hc& hc, Dev& dev, Transfer& t)
{
    struct _URB_GET_ISOCH_PIPE_TRANSFER_PATH_DELAYS& u = t.Urb->UrbGetIsochPipeTransferPathDelays;
    Pipe* pipe = FindPipe(dev, u.PipeHandle);
    if (!pipe)
        return RefuseLocked(dev, t, USBD_STATUS_INVALID_PIPE_HANDLE);
    if (pipe->Type != UsbdPipeTypeIsochronous)
        return FailLocked(t, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    ULONG64 readAhead = pipe->In() ? 0 : hc.Options.Bus.OutReadAheadHns;
    // Adding FrameHns - 1 rounds up: a read-ahead of 25,000 units of 100 ns gives 34,999 / 10,000
    // = 3 ms, and one of 20,000 gives exactly 2. For an IN pipe the result is 0.
    u.MaximumSendPathDelayInMilliSeconds = static_cast<ULONG>((readAhead + FrameHns - 1) / FrameHns);
    u.MaximumCompletionPathDelayInMilliSeconds = hc.Options.Bus.CompletionBatchFrames;
    return Outcome::Done;
}

Outcome ResetPipeLocked(Hc& hc, Dev& dev, Transfer& t, ULONG64 now)
{
    Pipe* pipe = FindPipe(dev, t.Urb->UrbPipeRequest.PipeHandle);
    if (!pipe)
        return RefuseLocked(dev, t, USBD_STATUS_INVALID_PIPE_HANDLE);
    // A reset under transfers in flight would pull the pipe from under them.
    if (!pipe->Queue.empty())
        return FailLocked(t, STATUS_DEVICE_BUSY, USBD_STATUS_ERROR_BUSY);
    // The three functions split into two halves. SYNC_RESET_PIPE clears the host side,
    // SYNC_CLEAR_STALL only asks the device, and the combined function does both, except on an
    // isochronous pipe.
    bool host = t.Function != URB_FUNCTION_SYNC_CLEAR_STALL;
    // Isochronous endpoints do not halt: the combined reset clears the host side only.
    bool device = t.Function == URB_FUNCTION_SYNC_CLEAR_STALL ||
                  (t.Function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL && pipe->Type != UsbdPipeTypeIsochronous);
    if (device) {
        SetupPacket clear{USB_MAKE_REQUEST_TYPE(BMREQUEST_HOST_TO_DEVICE, BMREQUEST_STANDARD, BMREQUEST_TO_ENDPOINT),
                          USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, pipe->EndpointAddress, 0};
        ControlResult r = dev.Model->Control(clear, nullptr, now);
        // The device is asked first and a failure returns before the host side is touched. A
        // halted pipe then stays halted, and the client can try the reset again.
        if (r.Status != Handshake::Ack)
            return FailLocked(t, STATUS_UNSUCCESSFUL, WireFailure(r));
    }
    if (host) {
        // BulkLocked refuses every transfer while Halted is set, so this is what lets a pipe move
        // data again after an error. SYNC_CLEAR_STALL alone does not get here.
        pipe->Halted = false;
        pipe->NextUnit = 0;
    }
    return Outcome::Done;
}

// ---------------------------------------------------------------------------
// Control transfers on the default pipe

enum class Layout : UCHAR {
    // Each value names the record layout that a group of URB functions shares, and so tells
    // PlanControl which member of the URB union to read.
    GetDescriptor,
    SetDescriptor,
    SetFeature,
    ClearFeature,
    GetStatus,
    GetConfiguration,
    GetInterface,
    Class,
    Vendor,
    // The client supplies the whole setup packet, so PlanControl checks it against the transfer
    // flags instead of building it.
    Raw,
};

// One URB function with the layout of its record and the recipient bits of its request type. Raw
// entries carry recipient 0, which is not used, as their request type comes from the client's
// packet.
struct ControlFunction {
    USHORT Function;
    Layout Shape;
    UCHAR Recipient;
};

// A function absent from this table, and not handled by DispatchLocked itself, is answered as not
// supported. Adding a row is not enough for a new one: HandleLocked refuses any function for which
// usbd::RequiredUrbLength returns 0 before this table is searched.
constexpr ControlFunction ControlFunctions[] = {
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, Layout::GetDescriptor, BMREQUEST_TO_DEVICE},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, Layout::GetDescriptor, BMREQUEST_TO_INTERFACE},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT, Layout::GetDescriptor, BMREQUEST_TO_ENDPOINT},
    {URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE, Layout::SetDescriptor, BMREQUEST_TO_DEVICE},
    {URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE, Layout::SetDescriptor, BMREQUEST_TO_INTERFACE},
    {URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT, Layout::SetDescriptor, BMREQUEST_TO_ENDPOINT},
    {URB_FUNCTION_SET_FEATURE_TO_DEVICE, Layout::SetFeature, BMREQUEST_TO_DEVICE},
    {URB_FUNCTION_SET_FEATURE_TO_INTERFACE, Layout::SetFeature, BMREQUEST_TO_INTERFACE},
    {URB_FUNCTION_SET_FEATURE_TO_ENDPOINT, Layout::SetFeature, BMREQUEST_TO_ENDPOINT},
    {URB_FUNCTION_SET_FEATURE_TO_OTHER, Layout::SetFeature, BMREQUEST_TO_OTHER},
    {URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, Layout::ClearFeature, BMREQUEST_TO_DEVICE},
    {URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE, Layout::ClearFeature, BMREQUEST_TO_INTERFACE},
    {URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, Layout::ClearFeature, BMREQUEST_TO_ENDPOINT},
    {URB_FUNCTION_CLEAR_FEATURE_TO_OTHER, Layout::ClearFeature, BMREQUEST_TO_OTHER},
    {URB_FUNCTION_GET_STATUS_FROM_DEVICE, Layout::GetStatus, BMREQUEST_TO_DEVICE},
    {URB_FUNCTION_GET_STATUS_FROM_INTERFACE, Layout::GetStatus, BMREQUEST_TO_INTERFACE},
    {URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, Layout::GetStatus, BMREQUEST_TO_ENDPOINT},
    {URB_FUNCTION_GET_STATUS_FROM_OTHER, Layout::GetStatus, BMREQUEST_TO_OTHER},
    {URB_FUNCTION_GET_CONFIGURATION, Layout::GetConfiguration, BMREQUEST_TO_DEVICE},
    {URB_FUNCTION_GET_INTERFACE, Layout::GetInterface, BMREQUEST_TO_INTERFACE},
    {URB_FUNCTION_CLASS_DEVICE, Layout::Class, BMREQUEST_TO_DEVICE},
    {URB_FUNCTION_CLASS_INTERFACE, Layout::Class, BMREQUEST_TO_INTERFACE},
    {URB_FUNCTION_CLASS_ENDPOINT, Layout::Class, BMREQUEST_TO_ENDPOINT},
    {URB_FUNCTION_CLASS_OTHER, Layout::Class, BMREQUEST_TO_OTHER},
    {URB_FUNCTION_VENDOR_DEVICE, Layout::Vendor, BMREQUEST_TO_DEVICE},
    {URB_FUNCTION_VENDOR_INTERFACE, Layout::Vendor, BMREQUEST_TO_INTERFACE},
    {URB_FUNCTION_VENDOR_ENDPOINT, Layout::Vendor, BMREQUEST_TO_ENDPOINT},
    {URB_FUNCTION_VENDOR_OTHER, Layout::Vendor, BMREQUEST_TO_OTHER},
    {URB_FUNCTION_CONTROL_TRANSFER, Layout::Raw, 0},
    {URB_FUNCTION_CONTROL_TRANSFER_EX, Layout::Raw, 0},
};

const ControlFunction* FindControlFunction(USHORT function)
{
    for (const ControlFunction& c : ControlFunctions)
        if (c.Function == function)
            return &c;
    return nullptr;
}

// The request as it goes on the wire, from the URB. Returns the USBD status
// of a refusal, or success.
struct ControlPlan {
    SetupPacket Setup;
    UCHAR* Buffer = nullptr;
    ULONG Length = 0;
    bool In = false;
    // Only the class, vendor and raw layouts take this from the client's flags. The standard
    // requests keep true, so a short reply to them is never an error.
    bool ShortOk = true;
    ULONG TimeoutMs = 0;
};

// Fills the plan from the URB without touching the device or the transfer, so ControlLocked can
// refuse at any point before it has changed something.
USBD_STATUS PlanControl(const ControlFunction& c, PURB urb, ControlPlan* plan)
{
    // Every record with a data stage keeps its buffer fields where the
    // control transfer keeps them.
    const auto& data = urb->UrbControlTransfer;
    // Feature requests have no data stage. Their buffer fields are not read, Length stays 0, and
    // the setup packet goes out with wLength 0.
    bool hasData = c.Shape != Layout::SetFeature && c.Shape != Layout::ClearFeature;
    if (hasData) {
        // wLength in the setup packet has 16 bits. A length of 0x10000 would be cut to 0 there
        // while the buffer still claimed 65536 bytes.
        if (data.TransferBufferLength > 0xFFFF)
            return USBD_STATUS_INVALID_PARAMETER;
        plan->Length = data.TransferBufferLength;
        plan->Buffer = static_cast<UCHAR*>(data.TransferBuffer);
        // An MDL takes precedence over TransferBuffer. It must describe at least the stated
        // length, because the mapping is used for the whole of it.
        if (data.TransferBufferMDL) {
            if (MmGetMdlByteCount(data.TransferBufferMDL) < plan->Length)
                return USBD_STATUS_INVALID_PARAMETER;
            plan->Buffer =
                static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(data.TransferBufferMDL, NormalPagePriority));
        }
        // Covers a missing buffer and a failed mapping alike, since MmGetSystemAddressForMdlSafe
        // returns NULL when it cannot map. A null buffer is fine when there are no bytes to move.
        if (plan->Length != 0 && !plan->Buffer)
            return USBD_STATUS_INVALID_PARAMETER;
        if (!data.TransferBufferMDL)
            CheckTransferBuffer(plan->Buffer, plan->Length, urb->UrbHeader.Function, 0);
    }
    SetupPacket& s = plan->Setup;
    s.wLength = static_cast<USHORT>(plan->Length);
    auto type = [&](UCHAR direction, UCHAR kind) { return USB_MAKE_REQUEST_TYPE(direction, kind, c.Recipient); };
    switch (c.Shape) {
    case Layout::GetDescriptor:
    case Layout::SetDescriptor: {
        const auto& d = urb->UrbControlDescriptorRequest;
        plan->In = c.Shape == Layout::GetDescriptor;
        s.bmRequestType = type(plan->In ? BMREQUEST_DEVICE_TO_HOST : BMREQUEST_HOST_TO_DEVICE, BMREQUEST_STANDARD);
        s.bRequest = plan->In ? USB_REQUEST_GET_DESCRIPTOR : USB_REQUEST_SET_DESCRIPTOR;
        // The type goes in the high byte and the index in the low one: string descriptor (type 3)
        // number 2 becomes 0x0302.
        s.wValue = USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(d.DescriptorType, d.Index);
        s.wIndex = d.LanguageId;
        break;
    }
    case Layout::SetFeature:
    case Layout::ClearFeature: {
        const auto& f = urb->UrbControlFeatureRequest;
        s.bmRequestType = type(BMREQUEST_HOST_TO_DEVICE, BMREQUEST_STANDARD);
        s.bRequest = c.Shape == Layout::SetFeature ? USB_REQUEST_SET_FEATURE : USB_REQUEST_CLEAR_FEATURE;
        s.wValue = f.FeatureSelector;
        s.wIndex = f.Index;
        break;
    }
    case Layout::GetStatus:
        plan->In = true;
        s.bmRequestType = type(BMREQUEST_DEVICE_TO_HOST, BMREQUEST_STANDARD);
        s.bRequest = USB_REQUEST_GET_STATUS;
        s.wIndex = urb->UrbControlGetStatusRequest.Index;
        break;
    case Layout::GetConfiguration:
        plan->In = true;
        s.bmRequestType = type(BMREQUEST_DEVICE_TO_HOST, BMREQUEST_STANDARD);
        s.bRequest = USB_REQUEST_GET_CONFIGURATION;
        break;
    case Layout::GetInterface:
        plan->In = true;
        s.bmRequestType = type(BMREQUEST_DEVICE_TO_HOST, BMREQUEST_STANDARD);
        s.bRequest = USB_REQUEST_GET_INTERFACE;
        s.wIndex = urb->UrbControlGetInterfaceRequest.Interface;
        break;
    case Layout::Class:
    case Layout::Vendor: {
        const auto& v = urb->UrbControlVendorClassRequest;
        plan->In = (v.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
        plan->ShortOk = (v.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
        s.bmRequestType = type(plan->In ? BMREQUEST_DEVICE_TO_HOST : BMREQUEST_HOST_TO_DEVICE,
                               c.Shape == Layout::Class ? BMREQUEST_CLASS : BMREQUEST_VENDOR) |
                          v.RequestTypeReservedBits;
        s.bRequest = v.Request;
        s.wValue = v.Value;
        s.wIndex = v.Index;
        break;
    }
    case Layout::Raw: {
        const auto& x = urb->UrbControlTransfer;
        // Only the default pipe carries control transfers on these devices.
        if (!(x.TransferFlags & USBD_DEFAULT_PIPE_TRANSFER))
            return USBD_STATUS_INVALID_PIPE_HANDLE;
        plan->In = (x.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
        plan->ShortOk = (x.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
        std::memcpy(&s, x.SetupPacket, sizeof(USB_DEFAULT_PIPE_SETUP_PACKET));
        // The URB's buffer length replaces whatever wLength the client wrote in its packet.
        // ControlLocked sizes its data from wLength and copies Length bytes into it, so the two
        // must be equal.
        s.wLength = static_cast<USHORT>(plan->Length);
        // The direction stands both in the setup packet and in the transfer flags. They have to
        // agree when there is data, or the bytes would be copied the wrong way; without a data
        // stage a difference does no harm and is accepted.
        bool setupIn = (s.bmRequestType & USB_REQUEST_TYPE_DIRECTION_MASK) != 0;
        if (plan->Length != 0 && setupIn != plan->In)
            return USBD_STATUS_INVALID_PARAMETER;
        // The bus's own business: a client changing these would leave the
        // pipes the bus handed out describing another setting.
        if ((s.bmRequestType & USB_REQUEST_TYPE_TYPE_MASK) == USB_REQUEST_TYPE_STANDARD &&
            (s.bRequest == USB_REQUEST_SET_ADDRESS || s.bRequest == USB_REQUEST_SET_CONFIGURATION ||
             s.bRequest == USB_REQUEST_SET_INTERFACE))
            return USBD_STATUS_INVALID_PARAMETER;
        if (urb->UrbHeader.Function == URB_FUNCTION_CONTROL_TRANSFER_EX)
            plan->TimeoutMs = urb->UrbControlTransferEx.Timeout;
        break;
    }
    }
    return USBD_STATUS_SUCCESS;
}

// Puts the request to the device at once, even when the reply is to come later: the delay holds
// back the completion, not the effect. Data passes through t.Data, so the client's buffer is read
// here for OUT and left alone for IN until the transfer is handed back.
Outcome ControlLocked(Hc& hc, Dev& dev, Transfer& t, const ControlFunction& c, ULONG64 now)
{
    ControlPlan plan;
    USBD_STATUS check = PlanControl(c, t.Urb, &plan);
    if (check != USBD_STATUS_SUCCESS)
        return RefuseLocked(dev, t, check);
    const SetupPacket& s = plan.Setup;
    // A control request may change what the device does with its streams, so packets due before it
    // are served first. This comes after PlanControl, so a refused URB does not cause it.
    ServicePacketsLocked(hc, now);
    // Transfer records are reused, so the old contents must go. The zeros also mean that a device
    // model writing fewer bytes than asked leaves no earlier data behind.
    t.Data.assign(s.wLength, 0);
    if (!plan.In && plan.Length != 0)
        std::memcpy(t.Data.data(), plan.Buffer, plan.Length);
    t.ClientBuffer = plan.Buffer;
    t.In = plan.In;
    t.SetsLength = true;
    ControlResult r = dev.Model->Control(s, t.Data.empty() ? nullptr : t.Data.data(), now);
    switch (r.Status) {
    case Handshake::Ack:
        if (plan.In) {
            // A model that claims more bytes than were asked for is held to wLength. If 18 were
            // asked for and 9 came, ReplyBytes is 9, and the test below decides whether that
            // counts as an underrun. The byte count is kept in either case.
            t.ReplyBytes = std::min<ULONG>(r.Bytes, s.wLength);
            if (t.ReplyBytes < s.wLength && !plan.ShortOk && hc.Options.Bus.ShortControlInIsError &&
                c.Shape != Layout::GetDescriptor) {
                t.Status = STATUS_UNSUCCESSFUL;
                t.UsbdStatus = USBD_STATUS_DATA_UNDERRUN;
            }
        } else {
            t.ReplyBytes = plan.Length;
        }
        break;
    default:
        // The failure does not return from here: it goes on to the delay test below, so a device
        // can also stall late or leave a failed request unanswered.
        FailLocked(t, STATUS_UNSUCCESSFUL, WireFailure(r));
        break;
    }
    if (!r.NeverCompletes && r.DelayHns == 0)
        return Outcome::Done;
    // With Never as its due time, a request without a time-out waits until it is cancelled or the
    // device's transfers are ended.
    t.DueHns = r.NeverCompletes ? Never : now + r.DelayHns;
    // Set only for a request that will wait, so a reply that comes at once cannot time out. The
    // cast widens the product before it is added to the clock.
    if (plan.TimeoutMs != 0)
        t.TimeoutHns = now + ULONG64(plan.TimeoutMs) * machine::HnsPerMs;
    // False means the IRP was cancelled before it could be queued. The transfer is then already
    // decided and marked pending, and SubmitUrb sees the mark and does not complete it inline.
    return QueueCancellableLocked(hc, &t) ? Outcome::Queued : Outcome::Done;
}

// ---------------------------------------------------------------------------
// Bulk and interrupt transfers

Outcome BulkLocked(Hc& hc, Dev& dev, Transfer& t, ULONG64 now)
{
    auto& u = t.Urb->UrbBulkOrInterruptTransfer;
    Pipe* pipe = FindPipe(dev, u.PipeHandle);
    if (!pipe)
        return RefuseLocked(dev, t, USBD_STATUS_INVALID_PIPE_HANDLE);
    if (pipe->Type != UsbdPipeTypeBulk && pipe->Type != UsbdPipeTypeInterrupt)
        return RefuseLocked(dev, t, USBD_STATUS_INVALID_PARAMETER);
    ULONG length = u.TransferBufferLength;
    UCHAR* buffer = static_cast<UCHAR*>(u.TransferBuffer);
    if (u.TransferBufferMDL) {
        if (MmGetMdlByteCount(u.TransferBufferMDL) < length)
            return RefuseLocked(dev, t, USBD_STATUS_INVALID_PARAMETER);
        buffer = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(u.TransferBufferMDL, NormalPagePriority));
    }
    if (length != 0 && !buffer)
        return RefuseLocked(dev, t, USBD_STATUS_INVALID_PARAMETER);
    if (!u.TransferBufferMDL)
        CheckTransferBuffer(buffer, length, t.Function, pipe->EndpointAddress);
    // A halted pipe does not reach the device again until ResetPipeLocked clears the flag.
    if (pipe->Halted)
        return FailLocked(t, STATUS_UNSUCCESSFUL, USBD_STATUS_ENDPOINT_HALTED);
    // The endpoint's address decides the direction, not the client. The flag is rewritten in the
    // URB so that it matches what was really done.
    if (pipe->In())
        u.TransferFlags |= USBD_TRANSFER_DIRECTION_IN;
    else
        u.TransferFlags &= ~USBD_TRANSFER_DIRECTION_IN;
    t.Kind = TransferKind::Bulk;
    t.SetsLength = true;
    // The device reads and writes the client's buffer in place.
    PacketResult r = dev.Model->BulkOrInterrupt(pipe->EndpointAddress, buffer, length, now);
    switch (r.Status) {
    case PacketStatus::Ok:
        // For OUT an accepted transfer counts as sent in full. For IN the model's count is cut to
        // the buffer length.
        t.ReplyBytes = pipe->In() ? std::min(r.Bytes, length) : length;
        return Outcome::Done;
    // The device had more to send than the buffer holds: the buffer is reported as full, the
    // transfer fails, and the pipe halts until it is reset.
    case PacketStatus::Overrun:
        t.ReplyBytes = length;
        t.Status = STATUS_UNSUCCESSFUL;
        t.UsbdStatus = USBD_STATUS_DATA_OVERRUN;
        pipe->Halted = true;
        return Outcome::Done;
    case PacketStatus::Error:
        pipe->Halted = true;
        return FailLocked(t, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
    case PacketStatus::NoResponse:
        break;
    }
    // Nothing now: the transfer waits on its pipe.
    t.OnPipe = pipe;
    return QueueCancellableLocked(hc, &t) ? Outcome::Queued : Outcome::Done;
}

// ---------------------------------------------------------------------------

Outcome DispatchLocked(Hc& hc, Dev& dev, Transfer& t, ULONG64 now)
{
    switch (t.Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return SelectConfigurationLocked(hc, dev, t, now);
    case URB_FUNCTION_SELECT_INTERFACE:
        return SelectInterfaceLocked(hc, dev, t, now);
    case URB_FUNCTION_ABORT_PIPE:
        return AbortPipeLocked(hc, dev, t, now);
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
        return ResetPipeLocked(hc, dev, t, now);
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        // A frame lasts 10,000 units of 100 ns, so a clock of 123,456,789 gives frame 12345. The
        // URB field has 32 bits, so the number wraps after about 49.7 days.
        t.Urb->UrbGetCurrentFrameNumber.FrameNumber = static_cast<ULONG>(now / FrameHns);
        return Outcome::Done;
    case URB_FUNCTION_GET_ISOCH_PIPE_TRANSFER_PATH_DELAYS:
        return PathDelaysLocked(hc, dev, t);
    case URB_FUNCTION_ISOCH_TRANSFER:
        return SubmitIsoLocked(hc, dev, t, now);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return BulkLocked(hc, dev, t, now);
    default:
        if (const ControlFunction* c = FindControlFunction(t.Function))
            return ControlLocked(hc, dev, t, *c, now);
        // Frame length control and the like: known, not offered.
        return FailLocked(t, STATUS_NOT_SUPPORTED, USBD_STATUS_NOT_SUPPORTED);
    }
}

// Picks the first fault, by ascending id, that applies to this request. With Nth 3 and Times 2,
// the third and fourth matching requests get the fault and the fifth passes; Times 0 sets no
// limit.
std::optional<Fault> MatchFaultLocked(Dev& dev, USHORT function)
{
    for (auto& [id, slot] : dev.Faults) {
        if (slot.Spec.Function != AnyFunction && slot.Spec.Function != function)
            continue;
        // A request is counted even when the slot does not apply yet or is used up. Slots after
        // the one that applies are not reached, so they do not count this request.
        ++slot.Seen;
        if (slot.Seen < slot.Spec.Nth || (slot.Spec.Times != 0 && slot.Applied >= slot.Spec.Times))
            continue;
        ++slot.Applied;
        return slot.Spec;
    }
    return std::nullopt;
}

// Checks the record first, then whether the device is still there, then injected faults, and only
// then lets the request act. The order of the length tests matters, as each later one reads fields
// whose presence an earlier one has established.
Outcome HandleLocked(Hc& hc, Dev& dev, Transfer& t, ULONG64 now)
{
    PURB urb = t.Urb;
    USHORT length = urb->UrbHeader.Length;
    if (length < sizeof(struct _URB_HEADER))
        return RefuseLocked(dev, t, USBD_STATUS_INVALID_PARAMETER);
    // A library URB can be checked against what was allocated for it.
    usbd::LibraryUrb library;
    // The client's Length cannot exceed what the library set aside for this URB, or later code
    // would take memory past the allocation for part of the record.
    if (usbd::FindLibraryUrb(urb, &library) && length > library.AllocatedBytes)
        return RefuseLocked(dev, t, USBD_STATUS_INVALID_PARAMETER);
    // The packet count is read only from a record long enough to hold it.
    if (t.Function == URB_FUNCTION_ISOCH_TRANSFER && length < offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket))
        return RefuseLocked(dev, t, USBD_STATUS_INVALID_PARAMETER);
    ULONG required = usbd::RequiredUrbLength(urb);
    // A required length of 0 marks a function code the library does not know, which gets a status
    // of its own rather than a length error.
    if (required == 0)
        return RefuseLocked(dev, t, USBD_STATUS_INVALID_URB_FUNCTION);
    if (length < required)
        return RefuseLocked(dev, t, USBD_STATUS_INVALID_PARAMETER);
    // Comes after the record checks, so a malformed URB is refused as invalid even when the device
    // is gone. The handlers below use dev.Model without a test and depend on this one.
    if (!dev.Present || !dev.Model) {
        ++dev.Stats.FailedRemoved;
        return FailLocked(t, hc.Options.Bus.RemovedStatus, USBD_STATUS_DEVICE_GONE);
    }
    ULONG64 delay = 0;
    if (std::optional<Fault> fault = MatchFaultLocked(dev, t.Function)) {
        ++dev.Stats.InjectedFaults;
        switch (fault->Kind) {
        // An injected stall or failure never reaches the device model, and it does not set the
        // pipe's Halted flag.
        case FaultKind::Stall:
            return FailLocked(t, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
        case FaultKind::Fail:
            return FailLocked(t, fault->Status, fault->UsbdStatus);
        case FaultKind::Delay:
            // The request is still carried out below at the normal moment; only its completion is
            // put off.
            delay = fault->DelayHns;
            break;
        case FaultKind::PacketErrors:
            t.PacketsFail = true;
            break;
        }
    }
    Outcome o = DispatchLocked(hc, dev, t, now);
    // The delay is dropped where it cannot apply: the transfer already waits, it was cancelled
    // while being queued (decided, but marked pending), or it is isochronous and follows its own
    // schedule.
    if (o == Outcome::Queued || delay == 0 || t.MarkedPending || t.Function == URB_FUNCTION_ISOCH_TRANSFER)
        return o;
    // The result is already in the transfer, success or failure, and is merely handed back later.
    // OnPipe is not set on this path, so the transfer waits in the device's control list.
    t.DueHns = now + delay;
    return QueueCancellableLocked(hc, &t) ? Outcome::Queued : Outcome::Done;
}

}  // namespace

void CheckTransferBuffer(const void* buffer, ULONG length, USHORT function, UCHAR endpointAddress)
{
    SIZE_T size = 0;
    // Only a buffer that starts a known pool block can be judged. A transfer of 512 bytes into a
    // block of 256 stops the machine here, before the device writes; one of 256 passes.
    if (length == 0 || !pool::BlockSize(buffer, &size) || size >= length)
        return;
    machine::BugCheck(BUGCODE_USB_DRIVER, USBBUGCODE_BUFFER_SHORT, reinterpret_cast<ULONG_PTR>(buffer), length, size,
                      "URB function 0x%04X on endpoint %02X: transfer of %u bytes into a pool block of %zu bytes",
                      function, endpointAddress, length, static_cast<size_t>(size));
}

// Takes one IRP from dispatch to one of three ends: left in a queue, completed before returning,
// or put on Ready for the schedule thread. The value returned must fit the end chosen:
// STATUS_PENDING whenever the IRP is marked pending, the real status otherwise.
NTSTATUS SubmitUrb(Dev& dev, PIRP irp)
{
    Hc& hc = *dev.Controller;
    std::unique_ptr<Transfer> t = NewTransfer(hc);
    t->Irp = irp;
    t->Device = &dev;
    t->Urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    // A missing URB gets FunctionSlots, a value outside the range used to index ByFunction, so it
    // cannot pass for a counted function.
    t->Function = t->Urb ? t->Urb->UrbHeader.Function : FunctionSlots;
    t->Processor = CompletionProcessor(dev, 0);
    ULONG64 now = machine::Now();
    BusOptions options;
    Outcome o;
    {
        std::lock_guard<std::mutex> hold(hc.Lock);
        // Copied under the lock because the choice to complete inline is made after the lock is
        // released.
        options = hc.Options.Bus;
        if (!t->Urb) {
            ++dev.Stats.MissingUrbs;
            o = FailLocked(*t, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
        } else {
            auto& inFlight = hc.UrbsInFlight;
            // The search and the insertion below happen under one hold of the lock, so two
            // processors sending the same URB together cannot both find it absent.
            if (std::find(inFlight.begin(), inFlight.end(), t->Urb) != inFlight.end()) {
                std::fprintf(stderr, "USB bus: URB %p (function 0x%04X) submitted again while in flight\n",
                             static_cast<void*>(t->Urb), unsigned(t->Function));
                std::fflush(stderr);
                KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, UrbSubmittedTwice, reinterpret_cast<ULONG_PTR>(t->Urb),
                             reinterpret_cast<ULONG_PTR>(irp), t->Function);
            }
            inFlight.push_back(t->Urb);
            if (t->Function < FunctionSlots)
                ++dev.Stats.ByFunction[t->Function].Submitted;
            else
                ++dev.Stats.UnknownFunctions;
            o = HandleLocked(hc, dev, *t, now);
        }
    }
    // The transfer now belongs to its queue, and with the lock released another thread may already
    // have completed and recycled it. Nothing in it or in the IRP may be read here; release() only
    // gives up the pointer.
    if (o == Outcome::Queued) {
        t.release();
        return STATUS_PENDING;
    }
    // Taken now because Deliver frees the record before the value is returned.
    NTSTATUS status = t->Status;
    bool iso = t->Function == URB_FUNCTION_ISOCH_TRANSFER;
    // Inline completion is ruled out for an IRP already marked pending, and for a request whose
    // ended transfers must be delivered first. Otherwise a failure of any kind may go inline by
    // one option, and any result of a non-isochronous request by the other. A successful
    // isochronous request never does.
    bool inlineDone = o == Outcome::Done && !t->MarkedPending &&
                      ((!NT_SUCCESS(status) && options.CompleteFailuresInline) ||
                       (!iso && options.CompleteControlInline));
    if (inlineDone) {
        Deliver(t.release(), false);
        return status;
    }
    // The IRP is marked and AfterEnded is set before the transfer reaches Ready, since the
    // schedule thread may hand it back as soon as the lock is free.
    MarkPending(*t);
    t->AfterEnded = o == Outcome::DoneAfterReady;
    {
        std::lock_guard<std::mutex> hold(hc.Lock);
        CountPendingLocked(dev);
        // Ownership passes to the Ready list here, and the record may be gone once the lock is
        // dropped, so the return below uses a constant and not t->Status.
        ReadyLocked(hc, t.release());
    }
    return STATUS_PENDING;
}

}  // namespace usbbus
