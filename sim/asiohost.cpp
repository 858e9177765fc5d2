#include "sim/asiohost.h"

#include <cstring>

#include <windows.h>

namespace sim {
namespace {

std::atomic<AsioTestHost*> CurrentHost{nullptr};

DWORD SampleBytes(ASIOSampleType type)
{
    switch (type) {
    case ASIOSTInt16LSB:
        return 2;
    case ASIOSTInt24LSB:
        return 3;
    case ASIOSTInt32LSB:
    case ASIOSTFloat32LSB:
    case ASIOSTDSDInt8LSB1:
    case ASIOSTDSDInt8MSB1:
        return 4;
    default:
        return 0;
    }
}

bool IsIntegerType(ASIOSampleType type)
{
    return type == ASIOSTInt16LSB || type == ASIOSTInt24LSB || type == ASIOSTInt32LSB;
}

usb::SampleLayout LayoutOf(LONG channels, DWORD bytes)
{
    return usb::SampleLayout{uint8_t(channels), uint8_t(bytes), uint8_t(bytes * 8)};
}

}  // namespace

AsioTestHost::AsioTestHost(AsioHostOptions options) : options_(options)
{
    callbacks_.bufferSwitch = BufferSwitch;
    callbacks_.sampleRateDidChange = SampleRateDidChange;
    callbacks_.asioMessage = AsioMessage;
    callbacks_.bufferSwitchTimeInfo = BufferSwitchTimeInfo;
    CurrentHost.store(this);
}

AsioTestHost::~AsioTestHost()
{
    AsioTestHost* self = this;
    CurrentHost.compare_exchange_strong(self, nullptr);
}

void AsioTestHost::Attach(IASIO* driver, const ASIOBufferInfo* infos, LONG count, LONG bufferSize,
                          ASIOSampleType type, LONG deviceInputs, LONG deviceOutputs)
{
    std::lock_guard<std::mutex> hold(lock_);
    driver_ = driver;
    for (int half = 0; half < 2; ++half) {
        inputs_[half].clear();
        outputs_[half].clear();
    }
    inputChannels_.clear();
    outputChannels_.clear();
    for (LONG i = 0; i < count; ++i) {
        for (int half = 0; half < 2; ++half)
            (infos[i].isInput ? inputs_ : outputs_)[half].push_back(infos[i].buffers[half]);
        (infos[i].isInput ? inputChannels_ : outputChannels_).push_back(infos[i].channelNum);
    }
    // DSD buffers hold one bit per sample, in 32-bit words of 32 samples.
    bool dsd = type == ASIOSTDSDInt8LSB1 || type == ASIOSTDSDInt8MSB1;
    frames_ = dsd ? bufferSize / 32 : bufferSize;
    sampleBytes_ = SampleBytes(type);
    integer_ = IsIntegerType(type);
    deviceInputs_ = deviceInputs;
    deviceOutputs_ = deviceOutputs;
    nextOutputFrame_ = 0;
    interleaved_.assign(size_t(frames_) * deviceInputs_ * sampleBytes_, 0);
    checker_.Reset(LayoutOf(deviceInputs_, sampleBytes_), 0);
}

void AsioTestHost::Detach()
{
    std::lock_guard<std::mutex> hold(lock_);
    driver_ = nullptr;
    for (int half = 0; half < 2; ++half) {
        inputs_[half].clear();
        outputs_[half].clear();
    }
    inputChannels_.clear();
    outputChannels_.clear();
}

AsioHostStats AsioTestHost::Stats() const
{
    std::lock_guard<std::mutex> hold(lock_);
    AsioHostStats s = stats_;
    s.InputPatternFrames = checker_.PatternFrames();
    s.InputSilentFrames = checker_.SilentFrames();
    s.InputBreaks = checker_.Breaks();
    return s;
}

void AsioTestHost::BufferSwitch(LONG half, ASIOBool directProcess)
{
    if (AsioTestHost* host = CurrentHost.load())
        host->Switch(half, nullptr);
}

ASIOTime* AsioTestHost::BufferSwitchTimeInfo(ASIOTime* time, LONG half, ASIOBool directProcess)
{
    if (AsioTestHost* host = CurrentHost.load())
        host->Switch(half, time);
    return nullptr;
}

void AsioTestHost::SampleRateDidChange(ASIOSampleRate rate)
{
}

LONG AsioTestHost::AsioMessage(LONG selector, LONG value, void* message, double* opt)
{
    AsioTestHost* host = CurrentHost.load();
    return host != nullptr ? host->Message(selector, value) : 0;
}

LONG AsioTestHost::Message(LONG selector, LONG value)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        ++stats_.Messages;
        if (selector == kAsioResetRequest)
            ++stats_.ResetRequests;
    }
    LONG answer = 0;
    if (OnMessage && OnMessage(selector, value, &answer))
        return answer;
    switch (selector) {
    case kAsioEngineVersion:
        return options_.EngineVersion;
    case kAsioSupportsTimeInfo:
        return options_.TimeInfo ? 1 : 0;
    case kAsioResetRequest:
        return 1;
    default:
        return 0;
    }
}

void AsioTestHost::Switch(LONG half, const ASIOTime* time)
{
    IASIO* driver;
    {
        std::lock_guard<std::mutex> hold(lock_);
        driver = driver_;
        ++stats_.Switches;
        if (time != nullptr) {
            ++stats_.TimeInfoSwitches;
            stats_.LastTimeInfoFlags = time->timeInfo.flags;
            stats_.LastTimeCode = time->timeCode.timeCodeSamples;
        }
        if (half == stats_.LastHalf)
            ++stats_.HalfRepeats;
        stats_.LastHalf = half;
        stats_.LastThread = GetCurrentThreadId();
        if (driver != nullptr && half >= 0 && half <= 1) {
            CheckInputs(half);
            WriteOutputs(half);
        }
    }
    if (driver != nullptr) {
        ASIOSamples position{};
        ASIOTimeStamp stamp{};
        if (driver->getSamplePosition(&position, &stamp) == ASE_OK) {
            std::lock_guard<std::mutex> hold(lock_);
            stats_.LastPosition = position;
        }
        if (options_.CallOutputReady)
            driver->outputReady();
    }
    OnSwitch(half);
}

void AsioTestHost::WriteOutputs(LONG half)
{
    if (outputs_[half].empty() || sampleBytes_ == 0)
        return;
    usb::SampleLayout layout = LayoutOf(deviceOutputs_, sampleBytes_);
    for (size_t k = 0; k < outputs_[half].size(); ++k) {
        auto* out = static_cast<uint8_t*>(outputs_[half][k]);
        LONG channel = outputChannels_[k];
        for (LONG f = 0; f < frames_; ++f) {
            uint32_t word = 0;
            if (options_.WriteCounter && integer_)
                word = usb::PatternWord((nextOutputFrame_ + uint64_t(f)) * uint64_t(deviceOutputs_) + uint64_t(channel),
                                   layout);
            std::memcpy(out + size_t(f) * sampleBytes_, &word, sampleBytes_);
        }
    }
    nextOutputFrame_ += uint64_t(frames_);
    stats_.OutputFrames += uint64_t(frames_);
}

// The counter is checked only when the host reads every input, in order.
void AsioTestHost::CheckInputs(LONG half)
{
    if (!integer_ || deviceInputs_ == 0 || LONG(inputChannels_.size()) != deviceInputs_)
        return;
    for (LONG c = 0; c < deviceInputs_; ++c)
        if (inputChannels_[c] != c)
            return;
    for (LONG c = 0; c < deviceInputs_; ++c) {
        const auto* in = static_cast<const uint8_t*>(inputs_[half][c]);
        for (LONG f = 0; f < frames_; ++f)
            std::memcpy(&interleaved_[(size_t(f) * deviceInputs_ + c) * sampleBytes_], in + size_t(f) * sampleBytes_,
                        sampleBytes_);
    }
    checker_.Feed(interleaved_.data(), uint32_t(frames_));
}

}  // namespace sim
