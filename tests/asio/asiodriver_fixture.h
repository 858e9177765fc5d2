// AsioDriverTest: the ASIO driver object on simulated Fenlows, in a host
// program's process, the way a host drives it (sim::AsioTestHost answers
// its callbacks). The driver classes are linked into the test binary; the
// COM road through the module is tests/asio/mainroad_test.cpp.
//
// The driver object is made with the class factory's creation function and
// released as a host releases it. Settings are the current user's, written
// and read with the settings store as the control panel does.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <iasiodrv.h>
#include <windows.h>

#include "comserver.h"
#include "itfasiodriver.h"
#include "regutil.h"
#include "sim/asiohost.h"
#include "support/usermode_fixture.h"
#include "trace.h"
#include "trace/tracelog.h"
#include "ob/process.h"
#include "win32/process.h"
#include "support/exact_sleep.h"

namespace asiodrivertest {

using namespace usermodetest;

inline constexpr const char* Fenlow2x2 = "fenlow-0c91";     // 2 in, 2 out, 44.1/48/96 kHz, DSD
inline constexpr const char* Fenlow6x2 = "fenlow-0c92";     // 6 in, 2 out, 44.1/48/96 kHz
inline constexpr const char* Fenlow2x2Low = "fenlow-0c93";  // 2 in, 2 out, 44.1/48 kHz

class AsioDriverTest : public UserModeTest {
protected:
    void SetUp() override
    {
        UserModeTest::SetUp();
        trace::Clear();
    }

    void TearDown() override
    {
        Host.reset();
        if (Driver != nullptr)
            Release();
        UserModeTest::TearDown();
    }

    // A new driver object, as CoCreateInstance hands it out.
    IASIO* Create()
    {
        HRESULT hr = S_OK;
        CUnknown* unknown = CreateAsioDriverInstance(nullptr, &hr);
        EXPECT_NE(unknown, nullptr);
        if (unknown == nullptr)
            return nullptr;
        IASIO* driver = nullptr;
        EXPECT_EQ(unknown->NonDelegatingQueryInterface(CLSID_AsioDriver, reinterpret_cast<void**>(&driver)), S_OK);
        Driver = driver;
        return driver;
    }

    // Create and init; the init must succeed.
    IASIO* Init()
    {
        IASIO* driver = Create();
        if (driver != nullptr) {
            EXPECT_EQ(driver->init(nullptr), ASIOTrue) << ErrorText();
        }
        return driver;
    }

    void Release()
    {
        if (Host)
            Host->Detach();
        Driver->Release();
        Driver = nullptr;
    }

    std::string ErrorText()
    {
        char text[124] = {};
        Driver->getErrorMessage(text);
        return text;
    }

    // Buffers for every input and output channel of the device at the
    // preferred size (or `size`), handed to a host of these options.
    ASIOError CreateAll(LONG size = 0, sim::AsioHostOptions options = {})
    {
        LONG inputs = 0;
        LONG outputs = 0;
        EXPECT_EQ(Driver->getChannels(&inputs, &outputs), ASE_OK);
        if (size == 0) {
            LONG min = 0, max = 0, granularity = 0;
            EXPECT_EQ(Driver->getBufferSize(&min, &max, &size, &granularity), ASE_OK);
        }
        Infos.assign(size_t(inputs + outputs), ASIOBufferInfo{});
        for (LONG i = 0; i < inputs + outputs; ++i) {
            Infos[i].isInput = i < inputs ? ASIOTrue : ASIOFalse;
            Infos[i].channelNum = i < inputs ? i : i - inputs;
        }
        return CreateWith(Infos, size, options);
    }

    ASIOError CreateWith(std::vector<ASIOBufferInfo>& infos, LONG size, sim::AsioHostOptions options = {})
    {
        Host = std::make_unique<sim::AsioTestHost>(options);
        ASIOError result = Driver->createBuffers(infos.data(), LONG(infos.size()), size, Host->Callbacks());
        if (result == ASE_OK) {
            LONG inputs = 0, outputs = 0;
            Driver->getChannels(&inputs, &outputs);
            Host->Attach(Driver, infos.data(), LONG(infos.size()), size, ChannelType(true, inputs, outputs),
                         ChannelType(false, inputs, outputs), inputs, outputs);
            BufferSize = size;
        }
        return result;
    }

    // Another host program makes a driver object of its own, reads its name,
    // asks for init when told to (refused: this process's host holds the
    // driver) and releases it. The test binary holds one copy of the
    // driver's globals, so the object is made directly.
    static void UseDriverFromOtherProgram(const char* image, bool init)
    {
        PEPROCESS other = ob::CreateProcess(image);
        win32::RunInProcess(other, "other", [&] {
            CUnknown* unknown = new CItfAsioDriver(nullptr);
            IASIO* driver = nullptr;
            unknown->NonDelegatingQueryInterface(CLSID_AsioDriver, reinterpret_cast<void**>(&driver));
            char name[32] = {};
            driver->getDriverName(name);
            EXPECT_STREQ(name, "Quorvix Fenlow ASIO Driver");
            if (init) {
                EXPECT_EQ(driver->init(nullptr), ASIOFalse);
            }
            driver->Release();
        });
        ob::DestroyProcess(other);
    }

    // The sample type of a direction's first channel (of the other
    // direction's when it has none).
    ASIOSampleType ChannelType(bool input, LONG inputs, LONG outputs)
    {
        ASIOChannelInfo info{};
        info.channel = 0;
        info.isInput = (input ? inputs : outputs) > 0 ? (input ? ASIOTrue : ASIOFalse) : (input ? ASIOFalse : ASIOTrue);
        Driver->getChannelInfo(&info);
        return info.type;
    }

    ASIOError Dispose()
    {
        Host->Detach();
        return Driver->disposeBuffers();
    }

    // Machine time passes for the test's thread; the driver's threads run.
    // The test's own pacing, exact whatever the clock tick (support/exact_sleep.h).
    static void Wait(DWORD ms) { SleepExactlyHns(uint64_t(ms) * 10000); }

    static ASIOSampleRate Rate(IASIO* driver)
    {
        ASIOSampleRate rate = 0;
        EXPECT_EQ(driver->getSampleRate(&rate), ASE_OK);
        return rate;
    }

    // The settings as the control panel writes them (CmnRegUtil signals
    // nobody).
    static void SetStoredRate(DWORD rate)
    {
        CmnRegUtil store;
        DWORD probe = 0;
        store.Read(SamplingRateId, &probe, sizeof probe);   // makes the key with its defaults
        EXPECT_EQ(store.SetSamplingRate(rate), SettingsOk);
    }
    static void SetStoredIndex(DWORD index)
    {
        CmnRegUtil store;
        DWORD probe = 0;
        store.Read(SamplingRateId, &probe, sizeof probe);
        EXPECT_EQ(store.SetBufferSizeIndex(index), SettingsOk);
    }
    static void SetStoredSelected(const std::u16string& id)
    {
        CmnRegUtil store;
        DWORD probe = 0;
        store.Read(SamplingRateId, &probe, sizeof probe);
        EXPECT_EQ(store.SetSelected(id.c_str()), SettingsOk);
    }
    static DWORD StoredRate() { return CmnRegUtil().GetSamplingRate(); }
    static std::u16string StoredSelected()
    {
        WCHAR text[129] = {};
        CmnRegUtil().GetSelected(text, 128);
        return text;
    }

    IASIO* Driver = nullptr;
    std::unique_ptr<sim::AsioTestHost> Host;
    std::vector<ASIOBufferInfo> Infos;
    LONG BufferSize = 0;
};

}  // namespace asiodrivertest
