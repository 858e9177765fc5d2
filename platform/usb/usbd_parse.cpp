// Descriptor parsing of the USBD library. The blocks are what a device sent:
// every walk is bounded by the block and ends at a descriptor that cannot be
// stepped over (bLength below 2) or that does not fit in what is left.
#include <usbdlib.h>

#include "ke/irql.h"

namespace {

// A block of descriptors and a walk position inside it, as offsets so that
// no pointer is ever formed past the end.
class DescriptorWalk {
public:
    DescriptorWalk(const void* block, SIZE_T total) : Base(static_cast<const UCHAR*>(block)), Total(total) {}

    // Positions the walk at p; false when p lies outside the block.
    bool Seek(const void* p)
    {
        auto at = reinterpret_cast<uintptr_t>(p);
        auto base = reinterpret_cast<uintptr_t>(Base);
        if (!Base || at < base || at - base >= Total)
            return false;
        Offset = at - base;
        return true;
    }

    // The descriptor at the position when it lies wholly inside the block.
    const USB_COMMON_DESCRIPTOR* Current() const
    {
        if (Total - Offset < sizeof(USB_COMMON_DESCRIPTOR))
            return nullptr;
        auto* d = reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(Base + Offset);
        if (d->bLength < sizeof(USB_COMMON_DESCRIPTOR) || d->bLength > Total - Offset)
            return nullptr;
        return d;
    }

    // Steps over the current descriptor, which Current() returned.
    void Next() { Offset += Current()->bLength; }

    SIZE_T Position() const { return Offset; }

private:
    const UCHAR* Base;
    SIZE_T Total;
    SIZE_T Offset = 0;
};

bool Matches(LONG wanted, UCHAR value) { return wanted == -1 || wanted == value; }

}  // namespace

extern "C" {

PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "USBD_ParseDescriptors");
    DescriptorWalk walk(DescriptorBuffer, TotalLength);
    if (!walk.Seek(StartPosition))
        return nullptr;
    for (const USB_COMMON_DESCRIPTOR* d; (d = walk.Current()) != nullptr; walk.Next()) {
        if (d->bDescriptorType == DescriptorType)
            return const_cast<PUSB_COMMON_DESCRIPTOR>(d);
    }
    return nullptr;
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "USBD_ParseConfigurationDescriptorEx");
    if (!ConfigurationDescriptor)
        return nullptr;
    DescriptorWalk walk(ConfigurationDescriptor, ConfigurationDescriptor->wTotalLength);
    if (!walk.Seek(StartPosition))
        return nullptr;
    for (const USB_COMMON_DESCRIPTOR* d; (d = walk.Current()) != nullptr; walk.Next()) {
        // An interface descriptor too short for its fields is stepped over, not read.
        if (d->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE || d->bLength < sizeof(USB_INTERFACE_DESCRIPTOR))
            continue;
        auto* i = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(d);
        if (Matches(InterfaceNumber, i->bInterfaceNumber) && Matches(AlternateSetting, i->bAlternateSetting) &&
            Matches(InterfaceClass, i->bInterfaceClass) && Matches(InterfaceSubClass, i->bInterfaceSubClass) &&
            Matches(InterfaceProtocol, i->bInterfaceProtocol))
            return const_cast<PUSB_INTERFACE_DESCRIPTOR>(i);
    }
    return nullptr;
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                            UCHAR InterfaceNumber, UCHAR AlternateSetting)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "USBD_ParseConfigurationDescriptor");
    return USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor, InterfaceNumber,
                                               AlternateSetting, -1, -1, -1);
}

ULONG USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor, PUCHAR BufferEnd)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "USBD_GetInterfaceLength");
    auto begin = reinterpret_cast<uintptr_t>(InterfaceDescriptor);
    auto end = reinterpret_cast<uintptr_t>(BufferEnd);
    if (!InterfaceDescriptor || end <= begin)
        return 0;
    DescriptorWalk walk(InterfaceDescriptor, end - begin);
    walk.Seek(InterfaceDescriptor);
    if (!walk.Current())
        return 0;
    for (walk.Next(); const USB_COMMON_DESCRIPTOR* d = walk.Current(); walk.Next()) {
        if (d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE ||
            d->bDescriptorType == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE)
            break;
    }
    return static_cast<ULONG>(walk.Position());
}

}  // extern "C"
