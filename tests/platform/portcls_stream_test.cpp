// The WaveRT port's buffer memory (IPortWaveRTStream): whole pages of
// non-paged memory under an MDL, each with a physical address inside the
// caller's window, and the rules for mapping and freeing them.
#include <set>

#include <portcls.h>

#include "portcls/portclsmgr.h"
#include "support/machine_fixture.h"

namespace {

PHYSICAL_ADDRESS Address(uint64_t a)
{
    PHYSICAL_ADDRESS p;
    p.QuadPart = static_cast<LONGLONG>(a);
    return p;
}

constexpr uint64_t FourGigabytes = 0x100000000ull;

class PortStreamTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        portcls::ClearFaults();
        Stream = portcls::CreatePortStream();
    }
    void TearDown() override
    {
        Stream->Release();
        EXPECT_EQ(0u, portcls::GetCounters().LivePageAllocations);
        MachineTest::TearDown();
    }

    std::vector<uint64_t> Pages(PMDL mdl)
    {
        std::vector<uint64_t> pages;
        for (ULONG i = 0; i < Stream->GetPhysicalPagesCount(mdl); ++i)
            pages.push_back(static_cast<uint64_t>(Stream->GetPhysicalPageAddress(mdl, i).QuadPart));
        return pages;
    }

    IPortWaveRTStream* Stream = nullptr;
};

TEST_F(PortStreamTest, PagesLieInsideTheWindowAndAreNeverHandedOutTwice)
{
    std::vector<PMDL> mdls;
    std::set<uint64_t> seen;
    for (SIZE_T bytes : {SIZE_T(1), SIZE_T(4096), SIZE_T(4097), SIZE_T(20000)}) {
        SCOPED_TRACE(bytes);
        PMDL mdl = Stream->AllocatePagesForMdl(Address(FourGigabytes - 1), bytes);
        ASSERT_NE(nullptr, mdl);
        EXPECT_EQ((bytes + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE, MmGetMdlByteCount(mdl));
        // The memory is there and can be written through the mapping.
        auto* p = static_cast<PUCHAR>(Stream->MapAllocatedPages(mdl, MmCached));
        ASSERT_NE(nullptr, p);
        memset(p, 0xA5, MmGetMdlByteCount(mdl));
        Stream->UnmapAllocatedPages(p, mdl);
        for (uint64_t page : Pages(mdl)) {
            EXPECT_EQ(0u, page % PAGE_SIZE);
            EXPECT_LT(page, FourGigabytes);
            EXPECT_GE(page, 0x100000u) << "nothing below 1 MB";
            EXPECT_TRUE(seen.insert(page).second) << "page handed out twice";
        }
        mdls.push_back(mdl);
    }
    EXPECT_EQ(4u, portcls::GetCounters().LivePageAllocations);

    // A freed run is found again, and a window above 4 GB gives pages there.
    std::vector<uint64_t> freed = Pages(mdls[1]);
    Stream->FreePagesFromMdl(mdls[1]);
    PMDL again = Stream->AllocatePagesForMdl(Address(FourGigabytes - 1), PAGE_SIZE);
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(freed, Pages(again));
    mdls[1] = again;
    PMDL high = Stream->AllocatePagesForMdl(Address(portcls::MaximumPhysicalAddress), PAGE_SIZE);
    ASSERT_NE(nullptr, high);
    EXPECT_GE(Pages(high)[0], FourGigabytes);
    mdls.push_back(high);

    // A contiguous window too small for the request gives nothing.
    EXPECT_EQ(nullptr, Stream->AllocateContiguousPagesForMdl(Address(0x200000), Address(0x200FFF), 2 * PAGE_SIZE));
    PMDL fits = Stream->AllocateContiguousPagesForMdl(Address(0x200000), Address(0x201FFF), 2 * PAGE_SIZE);
    ASSERT_NE(nullptr, fits);
    EXPECT_EQ((std::vector<uint64_t>{0x200000, 0x201000}), Pages(fits));
    mdls.push_back(fits);

    EXPECT_EQ(nullptr, Stream->AllocatePagesForMdl(Address(FourGigabytes - 1), 0));
    EXPECT_EQ(nullptr, Stream->AllocatePagesForMdl(Address(0xFFFFF), PAGE_SIZE)) << "below 1 MB there is none";
    for (PMDL mdl : mdls)
        Stream->FreePagesFromMdl(mdl);
}

TEST_F(PortStreamTest, InjectedFailuresReturnNothing)
{
    portcls::FailNext(portcls::Fault::AllocatePagesForMdl);
    EXPECT_EQ(nullptr, Stream->AllocatePagesForMdl(Address(FourGigabytes - 1), PAGE_SIZE));
    PMDL mdl = Stream->AllocatePagesForMdl(Address(FourGigabytes - 1), PAGE_SIZE);
    ASSERT_NE(nullptr, mdl);
    portcls::FailNext(portcls::Fault::MapAllocatedPages);
    EXPECT_EQ(nullptr, Stream->MapAllocatedPages(mdl, MmCached));
    EXPECT_EQ(0u, portcls::GetCounters().LivePageMappings);
    Stream->FreePagesFromMdl(mdl);
}

using PortStreamDeathTest = PortStreamTest;

TEST_F(PortStreamDeathTest, PagesFreedWhileMappedOrNotOursAreBugChecks)
{
    PMDL mdl = Stream->AllocatePagesForMdl(Address(FourGigabytes - 1), PAGE_SIZE);
    ASSERT_NE(nullptr, mdl);
    PVOID p = Stream->MapAllocatedPages(mdl, MmCached);
    ASSERT_NE(nullptr, p);
    EXPECT_DEATH(Stream->FreePagesFromMdl(mdl), "while it is still mapped");
    EXPECT_DEATH(Stream->UnmapAllocatedPages(static_cast<PUCHAR>(p) + 1, mdl), "undoes no mapping");
    IPortWaveRTStream* other = portcls::CreatePortStream();
    EXPECT_DEATH(other->FreePagesFromMdl(mdl), "did not allocate");
    other->Release();
    Stream->UnmapAllocatedPages(p, mdl);
    Stream->FreePagesFromMdl(mdl);
}

}  // namespace
