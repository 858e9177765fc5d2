#include "machine_fixture.h"

#include <cstdlib>
#include <string>

void MachineTest::SetUp()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "fenlow-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    Folder_ = pattern;
    Boot();
}

void MachineTest::TearDown()
{
    Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(Folder_, ignored);
}

void MachineTest::Reboot()
{
    Shutdown();
    Boot();
}

void MachineTest::Boot()
{
    machine::MachineConfig config;
    config.Folder = Folder_;
    Configure(config);
    Machine_ = std::make_unique<machine::Machine>(config);
    Attached_ = std::make_unique<machine::AttachedThread>("test");
}

void MachineTest::Shutdown()
{
    Attached_.reset();
    Machine_.reset();
}
