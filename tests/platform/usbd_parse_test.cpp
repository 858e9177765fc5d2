// USBD descriptor parsing over well-formed and malformed blocks. Every block
// is a heap copy of exactly the bytes the parser may read.
#include <algorithm>

#include <gtest/gtest.h>

#include <usbdlib.h>

#include "usbd_descriptors.h"

namespace {

using usbd_test::AudioConfiguration;
using usbd_test::DescriptorBlock;

constexpr long None = -2;  // expected: no descriptor found

// Offset of a found descriptor in the block, or None.
long OffsetIn(const UCHAR* block, const void* found)
{
    return found ? static_cast<long>(static_cast<const UCHAR*>(found) - block) : None;
}

struct InterfaceQuery {
    const char* Name;
    size_t Start;  // offset to search from
    LONG Number, Alternate, Class, SubClass, Protocol;
    long Expected;  // offset, or None
};

TEST(UsbdParseConfigurationDescriptorEx, FindsInterfacesByEveryFieldAndWildcard)
{
    DescriptorBlock b = AudioConfiguration();
    auto block = b.Copy();
    auto* cfg = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(block.get());
    const InterfaceQuery queries[] = {
        {"number and alternate", 0, 0, 0, -1, -1, -1, 17},
        {"control interface by class and subclass", 0, -1, 0, 1, 1, -1, 17},
        {"second alternate of interface 1", 0, 1, 1, -1, -1, -1, 44},
        {"first streaming interface", 0, -1, -1, 1, 2, -1, 35},
        {"next streaming interface after 1/0", 44, -1, -1, 1, 2, -1, 44},
        {"streaming after the render alternates", 53, -1, -1, 1, 2, -1, 91},
        {"start on the interface itself counts", 91, 2, -1, -1, -1, -1, 91},
        {"protocol", 0, 2, 1, 1, 2, 0x20, 100},
        {"all wildcards: the first interface", 0, -1, -1, -1, -1, -1, 17},
        {"absent interface number", 0, 3, 0, -1, -1, -1, None},
        {"absent alternate", 0, 0, 1, -1, -1, -1, None},
        {"absent protocol", 0, -1, -1, -1, -1, 0x30, None},
        {"nothing after the last interface", 109, -1, -1, -1, -1, -1, None},
        {"value beyond a byte never matches", 0, 256, -1, -1, -1, -1, None},
    };
    for (const InterfaceQuery& q : queries) {
        PUSB_INTERFACE_DESCRIPTOR found = USBD_ParseConfigurationDescriptorEx(
            cfg, block.get() + q.Start, q.Number, q.Alternate, q.Class, q.SubClass, q.Protocol);
        EXPECT_EQ(OffsetIn(block.get(), found), q.Expected) << q.Name;
    }
    EXPECT_EQ(OffsetIn(block.get(), USBD_ParseConfigurationDescriptor(cfg, 1, 1)), 44);
}

TEST(UsbdParseConfigurationDescriptorEx, StartOutsideTheBlockFindsNothing)
{
    DescriptorBlock b = AudioConfiguration();
    auto block = b.Copy();
    auto* cfg = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(block.get());
    UCHAR elsewhere[16] = {9, 4, 0, 0, 0, 1, 1, 0, 0};
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cfg, elsewhere, -1, -1, -1, -1, -1), nullptr);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cfg, block.get() + b.Size(), -1, -1, -1, -1, -1), nullptr);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cfg, nullptr, -1, -1, -1, -1, -1), nullptr);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(nullptr, block.get(), -1, -1, -1, -1, -1), nullptr);
}

// Malformed configurations. The walk must stop at the fault and find only
// what lies before it; the block copy is exactly wTotalLength bytes (or the
// bytes given), so any read beyond shows under AddressSanitizer.
struct MalformedCase {
    const char* Name;
    DescriptorBlock Block;
    LONG Number, Alternate;
    long Expected;
};

std::vector<MalformedCase> MalformedCases()
{
    std::vector<MalformedCase> cases;
    {
        DescriptorBlock b;
        b.Add({9, 2, 0, 0, 2, 1, 0, 0x80, 50})
            .Add({9, 4, 0, 0, 0, 1, 1, 0, 0})
            .Add({0, 0x24, 1, 0})
            .Add({9, 4, 1, 0, 0, 1, 2, 0, 0})
            .FixTotalLength();
        cases.push_back({"bLength 0 hides what follows", b, 1, 0, None});
        cases.push_back({"bLength 0: what precedes is found", b, 0, 0, 9});
    }
    {
        DescriptorBlock b;
        b.Add({9, 2, 0, 0, 2, 1, 0, 0x80, 50}).Add({1, 0x24}).Add({9, 4, 1, 0, 0, 1, 2, 0, 0}).FixTotalLength();
        cases.push_back({"bLength 1 cannot be stepped over", b, 1, 0, None});
    }
    {
        // The interface descriptor is whole in the device's bytes, but
        // wTotalLength ends 4 bytes into it; the copy holds wTotalLength bytes.
        DescriptorBlock b;
        b.Add({9, 2, 0, 0, 2, 1, 0, 0x80, 50}).Add({9, 4, 0, 0, 0, 1, 1, 0, 0}).Add({9, 4, 1, 0, 0, 1, 2, 0, 0});
        b.TotalLength(static_cast<USHORT>(b.At(2) + 4));
        cases.push_back({"descriptor running past wTotalLength", b, 1, 0, None});
        cases.push_back({"before a descriptor running past wTotalLength", b, 0, 0, 9});
    }
    {
        DescriptorBlock b;
        b.Add({9, 2, 0, 0, 1, 1, 0, 0x80, 50}).Add({200, 4, 0, 0, 0, 1, 1, 0, 0}).FixTotalLength();
        cases.push_back({"bLength larger than the rest of the block", b, 0, 0, None});
    }
    {
        DescriptorBlock b;
        b.Add({9, 2, 0, 0, 1, 1, 0, 0x80, 50}).Add({9, 4, 0, 0, 0, 1, 1, 0, 0});
        b.TotalLength(5);
        cases.push_back({"wTotalLength shorter than the configuration descriptor", b, 0, 0, None});
    }
    {
        // A type-4 descriptor of 5 bytes cannot hold the interface fields; it
        // is stepped over and the real interface 0 behind it found.
        DescriptorBlock b;
        b.Add({9, 2, 0, 0, 1, 1, 0, 0x80, 50}).Add({5, 4, 0, 0, 0}).Add({9, 4, 0, 0, 0, 1, 1, 0, 0}).FixTotalLength();
        cases.push_back({"short interface descriptor is skipped", b, 0, 0, 14});
    }
    return cases;
}

TEST(UsbdParseConfigurationDescriptorEx, StopsSafelyOnMalformedBlocks)
{
    for (const MalformedCase& c : MalformedCases()) {
        // The parser may read wTotalLength bytes: hand it exactly that many
        // (or all the bytes there are, when wTotalLength claims more).
        auto full = c.Block.Copy();
        size_t total = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(full.get())->wTotalLength;
        auto block = c.Block.Copy(std::min(total, c.Block.Size()));
        auto* cfg = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(block.get());
        PUSB_INTERFACE_DESCRIPTOR found =
            USBD_ParseConfigurationDescriptorEx(cfg, cfg, c.Number, c.Alternate, -1, -1, -1);
        EXPECT_EQ(OffsetIn(block.get(), found), c.Expected) << c.Name;
    }
}

// Collects every descriptor of a type by repeated calls, each starting
// behind the previous result, as the class driver walks its descriptors.
std::vector<long> WalkType(UCHAR* block, ULONG total, size_t start, LONG type)
{
    std::vector<long> offsets;
    UCHAR* from = block + start;
    while (PUSB_COMMON_DESCRIPTOR d = USBD_ParseDescriptors(block, total, from, type)) {
        offsets.push_back(OffsetIn(block, d));
        from = reinterpret_cast<UCHAR*>(d) + d->bLength;
        if (from >= block + total)
            break;
    }
    return offsets;
}

TEST(UsbdParseDescriptors, WalksEveryDescriptorOfAType)
{
    DescriptorBlock b = AudioConfiguration();
    auto block = b.Copy();
    ULONG total = static_cast<ULONG>(b.Size());
    EXPECT_EQ(WalkType(block.get(), total, 0, 0x24), (std::vector<long>{26, 53}));
    EXPECT_EQ(WalkType(block.get(), total, 0, USB_ENDPOINT_DESCRIPTOR_TYPE), (std::vector<long>{69, 84, 109}));
    EXPECT_EQ(WalkType(block.get(), total, 0, USB_CONFIGURATION_DESCRIPTOR_TYPE), (std::vector<long>{0}));
    EXPECT_EQ(WalkType(block.get(), total, 69, 0x24), (std::vector<long>{}));
    // The start itself is examined.
    EXPECT_EQ(OffsetIn(block.get(), USBD_ParseDescriptors(block.get(), total, block.get() + 53, 0x24)), 53);
}

// The block is what the caller holds: TotalLength bounds the search even when
// the configuration's own wTotalLength claims more.
TEST(UsbdParseDescriptors, TotalLengthBoundsTheSearchNotWTotalLength)
{
    DescriptorBlock b = AudioConfiguration();
    struct Case {
        const char* Name;
        size_t Held;  // bytes the caller holds and passes as TotalLength
        std::vector<long> Expected;
    } cases[] = {
        {"whole block", b.Size(), {26, 53}},
        {"ends inside the AS general descriptor", 53 + 15, {26}},
        {"ends right after the AC header", 35, {26}},
        {"ends inside the AC header", 30, {}},
        {"only the configuration header", 9, {}},
    };
    for (const Case& c : cases) {
        auto block = b.Copy(c.Held);
        EXPECT_EQ(WalkType(block.get(), static_cast<ULONG>(c.Held), 0, 0x24), c.Expected) << c.Name;
    }
}

TEST(UsbdParseDescriptors, StopsAtBLengthZeroAndRefusesStartsOutside)
{
    DescriptorBlock b;
    b.Add({9, 2, 0, 0, 1, 1, 0, 0x80, 50}).Add({9, 0x24, 1, 0, 0, 0, 0, 0, 0}).Add({0, 0x24}).Add({4, 0x24, 2, 0});
    b.FixTotalLength();
    auto block = b.Copy();
    ULONG total = static_cast<ULONG>(b.Size());
    EXPECT_EQ(WalkType(block.get(), total, 0, 0x24), (std::vector<long>{9}));
    EXPECT_EQ(USBD_ParseDescriptors(block.get(), total, block.get() + b.At(2), 0x24), nullptr);
    EXPECT_EQ(USBD_ParseDescriptors(block.get(), total, block.get() + total, 0x24), nullptr);
    EXPECT_EQ(USBD_ParseDescriptors(block.get() + 1, total - 1, block.get(), 2), nullptr);
    EXPECT_EQ(USBD_ParseDescriptors(block.get(), 0, block.get(), 2), nullptr);
    EXPECT_EQ(USBD_ParseDescriptors(nullptr, total, block.get(), 2), nullptr);
}

TEST(UsbdGetInterfaceLength, CountsUpToTheNextInterfaceOrAssociation)
{
    DescriptorBlock b = AudioConfiguration();
    auto block = b.Copy();
    UCHAR* end = block.get() + b.Size();
    auto at = [&](size_t offset) { return reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(block.get() + offset); };
    struct Case {
        const char* Name;
        size_t Interface;
        UCHAR* End;
        ULONG Expected;
    } cases[] = {
        {"control interface with its class descriptor", 17, end, 18},
        {"alternate without endpoints", 35, end, 9},
        {"alternate with class and endpoint descriptors", 44, end, 47},
        {"last interface runs to the end", 100, end, 16},
        {"end inside an endpoint descriptor", 44, block.get() + 72, 25},
        {"end inside the interface descriptor", 44, block.get() + 50, 0},
        {"end before the interface", 44, block.get() + 44, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(USBD_GetInterfaceLength(at(c.Interface), c.End), c.Expected) << c.Name;

    // An association descriptor belongs to the interfaces after it.
    DescriptorBlock iad;
    iad.Add({9, 4, 0, 0, 1, 1, 1, 0, 0}).Add({7, 5, 0x81, 3, 8, 0, 4}).Add({8, 0x0B, 1, 2, 1, 0, 0, 0});
    iad.Add({9, 4, 1, 0, 0, 1, 2, 0, 0});
    auto iadBlock = iad.Copy();
    EXPECT_EQ(USBD_GetInterfaceLength(reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(iadBlock.get()),
                                      iadBlock.get() + iad.Size()),
              16u);
}

}  // namespace
