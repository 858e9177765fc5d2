// Arbitrary descriptor sets through the USBD library's parse routines, the
// way a class driver walks a configuration: every interface, the
// descriptors inside each, the searches by number, class and subclass.
// Each result must lie wholly inside the block it was asked about; the
// block a configuration routine may read is wTotalLength bytes, which the
// caller holds (as after reading the whole set), so the input is held in an
// allocation of exactly that size or its own size, whichever is larger.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <usbdlib.h>

namespace {

void Require(bool ok) {
    if (!ok) __builtin_trap();
}

constexpr LONG AnyValue = -1;
constexpr LONG DescriptorTypes[] = {USB_DEVICE_DESCRIPTOR_TYPE, USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                    USB_INTERFACE_DESCRIPTOR_TYPE, USB_ENDPOINT_DESCRIPTOR_TYPE,
                                    0x0B, 0x21, 0x24, 0x25};

struct Block {
    const UCHAR* begin;
    const UCHAR* end;
    bool Holds(const void* p, size_t bytes) const {
        auto* c = static_cast<const UCHAR*>(p);
        return c >= begin && c <= end && bytes <= static_cast<size_t>(end - c);
    }
    bool HoldsDescriptor(const void* p) const {
        auto* d = static_cast<const USB_COMMON_DESCRIPTOR*>(p);
        return Holds(d, sizeof(USB_COMMON_DESCRIPTOR)) && d->bLength >= sizeof(USB_COMMON_DESCRIPTOR) &&
               Holds(d, d->bLength);
    }
};

// Every descriptor of a type in [start, block end), stepping over each found.
void WalkType(PVOID buffer, const Block& block, PVOID start, LONG type) {
    for (PUSB_COMMON_DESCRIPTOR d = USBD_ParseDescriptors(buffer, static_cast<ULONG>(block.end - block.begin), start,
                                                          type);
         d != nullptr;
         d = USBD_ParseDescriptors(buffer, static_cast<ULONG>(block.end - block.begin),
                                   reinterpret_cast<UCHAR*>(d) + d->bLength, type)) {
        Require(block.HoldsDescriptor(d) && d->bDescriptorType == type && static_cast<PVOID>(d) >= start);
    }
}

void ParseConfiguration(PUSB_CONFIGURATION_DESCRIPTOR config, const Block& block) {
    PVOID buffer = config;
    for (PUSB_INTERFACE_DESCRIPTOR i =
             USBD_ParseConfigurationDescriptorEx(config, config, AnyValue, AnyValue, AnyValue, AnyValue, AnyValue);
         i != nullptr;
         i = USBD_ParseConfigurationDescriptorEx(config, reinterpret_cast<UCHAR*>(i) + i->bLength, AnyValue, AnyValue,
                                                 AnyValue, AnyValue, AnyValue)) {
        Require(block.HoldsDescriptor(i) && i->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR));
        Require(i->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE);

        ULONG length = USBD_GetInterfaceLength(i, const_cast<PUCHAR>(block.end));
        Require(length >= i->bLength && block.Holds(i, length));

        // The same interface found by its own fields: this one or an earlier twin.
        PUSB_INTERFACE_DESCRIPTOR same = USBD_ParseConfigurationDescriptorEx(
            config, config, i->bInterfaceNumber, i->bAlternateSetting, i->bInterfaceClass, i->bInterfaceSubClass,
            i->bInterfaceProtocol);
        Require(same != nullptr && same <= i);
        Require(USBD_ParseConfigurationDescriptor(config, i->bInterfaceNumber, i->bAlternateSetting) <= i);

        for (LONG type : {USB_ENDPOINT_DESCRIPTOR_TYPE, 0x24, 0x25}) WalkType(buffer, block, i, type);
    }
    // The audio class searches: a control interface of either class code,
    // then each streaming interface by number.
    for (LONG cls : {0x01, 0xFF}) {
        PUSB_INTERFACE_DESCRIPTOR ac =
            USBD_ParseConfigurationDescriptorEx(config, config, AnyValue, 0, cls, 1, AnyValue);
        if (ac == nullptr) continue;
        Require(block.HoldsDescriptor(ac));
        for (int n = 1; n <= 4; ++n) {
            auto* as = USBD_ParseConfigurationDescriptorEx(config, config, (ac->bInterfaceNumber + n) & 0xFF, 0, cls,
                                                           2, AnyValue);
            Require(as == nullptr || block.HoldsDescriptor(as));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // As a configuration: held in max(size, wTotalLength, header) bytes, the
    // header's missing bytes zero.
    size_t claimed = static_cast<size_t>((size > 2 ? data[2] : 0) | (size > 3 ? data[3] : 0) << 8);
    size_t held = std::max({size, claimed, sizeof(USB_CONFIGURATION_DESCRIPTOR)});
    std::unique_ptr<UCHAR[]> config(new UCHAR[held]());
    if (size != 0) std::memcpy(config.get(), data, size);
    auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.get());
    Block configBlock{config.get(), config.get() + c->wTotalLength};
    ParseConfiguration(c, configBlock);

    // As a plain block of exactly the input's bytes.
    if (size == 0) return 0;
    std::unique_ptr<UCHAR[]> exact(new UCHAR[size]);
    std::memcpy(exact.get(), data, size);
    Block block{exact.get(), exact.get() + size};
    for (LONG type : DescriptorTypes) WalkType(exact.get(), block, exact.get(), type);
    // A start outside the block finds nothing.
    Require(USBD_ParseDescriptors(exact.get(), static_cast<ULONG>(size), config.get(), data[0]) == nullptr);
    Require(USBD_ParseDescriptors(exact.get(), 0, exact.get(), data[0]) == nullptr);
    return 0;
}
