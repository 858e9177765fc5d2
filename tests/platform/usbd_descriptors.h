// Descriptor blocks for the USBD library tests, written byte by byte, and a
// copy of exactly their size on the heap so that a read past the end shows
// under AddressSanitizer.
#pragma once

#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include <usbdlib.h>

namespace usbd_test {

class DescriptorBlock {
public:
    // Appends one descriptor; its bLength is the first byte given.
    DescriptorBlock& Add(std::initializer_list<UCHAR> bytes)
    {
        Offsets.push_back(Bytes.size());
        Bytes.insert(Bytes.end(), bytes);
        return *this;
    }
    // Sets wTotalLength of the configuration descriptor at the start.
    DescriptorBlock& TotalLength(USHORT total)
    {
        Bytes[2] = static_cast<UCHAR>(total);
        Bytes[3] = static_cast<UCHAR>(total >> 8);
        return *this;
    }
    DescriptorBlock& FixTotalLength() { return TotalLength(static_cast<USHORT>(Bytes.size())); }

    // The n-th descriptor added, as an offset.
    size_t At(size_t n) const { return Offsets.at(n); }
    size_t Size() const { return Bytes.size(); }

    // A heap copy of the first `size` bytes (all of them by default).
    std::unique_ptr<UCHAR[]> Copy(size_t size = SIZE_MAX) const
    {
        if (size == SIZE_MAX)
            size = Bytes.size();
        auto copy = std::make_unique<UCHAR[]>(size);
        std::memcpy(copy.get(), Bytes.data(), size);
        return copy;
    }

private:
    std::vector<UCHAR> Bytes;
    std::vector<size_t> Offsets;
};

// A USB Audio 2.0 device: control interface 0, render interface 1 with an
// isochronous data endpoint and its feedback endpoint, capture interface 2.
// Index: 0 config, 1 IAD, 2 if0, 3 AC header, 4 if1/0, 5 if1/1, 6 AS general,
// 7 ep 0x01, 8 CS endpoint, 9 ep 0x81, 10 if2/0, 11 if2/1, 12 ep 0x82.
inline DescriptorBlock AudioConfiguration()
{
    DescriptorBlock b;
    b.Add({9, 2, 0, 0, 3, 1, 0, 0x80, 50})
        .Add({8, 0x0B, 0, 3, 1, 0, 0x20, 0})
        .Add({9, 4, 0, 0, 0, 1, 1, 0x20, 0})
        .Add({9, 0x24, 1, 0, 2, 8, 0, 0, 0})
        .Add({9, 4, 1, 0, 0, 1, 2, 0x20, 0})
        .Add({9, 4, 1, 1, 2, 1, 2, 0x20, 0})
        .Add({16, 0x24, 1, 1, 0, 1, 0, 0, 0, 0, 2, 3, 0, 0, 0, 0})
        .Add({7, 5, 0x01, 0x05, 0x00, 0x02, 1})
        .Add({8, 0x25, 1, 0, 0, 0, 0, 0})
        .Add({7, 5, 0x81, 0x11, 0x04, 0x00, 4})
        .Add({9, 4, 2, 0, 0, 1, 2, 0x20, 0})
        .Add({9, 4, 2, 1, 1, 1, 2, 0x20, 0})
        .Add({7, 5, 0x82, 0x05, 0x00, 0x02, 1})
        .FixTotalLength();
    return b;
}

}  // namespace usbd_test
