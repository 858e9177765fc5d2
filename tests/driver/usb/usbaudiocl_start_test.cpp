// CUSBAudioCL start and configuration against simulated devices: what the
// parsers make of well-formed and malformed descriptor sets, endpoint
// classification and the implicit-feedback condition, the interface list of
// the configuration request, and the pipes.
#include <gtest/gtest.h>

#include "usbaudiocl_fixture.h"

namespace {

using namespace audiotest;

using AudioStartTest = AudioDeviceTest;

TEST_F(AudioStartTest, Smoke)
{
    PlugAndConfigure(Named("generic-uac2-hs"));
    EXPECT_TRUE(Cl->IsAudio20());
    ASSERT_NE(nullptr, Cl->RenderNode);
    ASSERT_NE(nullptr, Cl->CaptureNode);
    ULONG ch = 0, bits = 0, maxBytes = 0;
    EXPECT_EQ(STATUS_SUCCESS, Cl->SelectStreamingFormat(0, 1, 2, 24, 48000, 1, &ch, &bits, &maxBytes));
    EXPECT_EQ(2u, ch);
    EXPECT_EQ(24u, bits);
}

}  // namespace
