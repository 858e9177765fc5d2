#include "sim/asiohost.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include <windows.h>
#include <mmsystem.h>

#include "machine/machine.h"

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

usb::SampleLayout LayoutOf(LONG channels, DWORD bytes, uint8_t bits)
{
    uint8_t width = uint8_t(bytes * 8);
    return usb::SampleLayout{uint8_t(channels), uint8_t(bytes), bits != 0 && bits < width ? bits : width};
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
    StopHabits();
    AsioTestHost* self = this;
    CurrentHost.compare_exchange_strong(self, nullptr);
}

void AsioTestHost::StartHabits()
{
    if (habitThread_ != nullptr || (!options_.ResetOnOwnThread && !options_.PollPositionFromOwnThread))
        return;
    resetEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    idleEvent_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    habitThread_ = CreateThread(nullptr, 0, HabitThread, this, 0, nullptr);
}

void AsioTestHost::StopHabits()
{
    if (habitThread_ != nullptr) {
        SetEvent(stopEvent_);
        WaitForSingleObject(habitThread_, INFINITE);
        CloseHandle(habitThread_);
        habitThread_ = nullptr;
    }
    for (void** e : {&resetEvent_, &stopEvent_, &idleEvent_}) {
        if (*e != nullptr) {
            CloseHandle(*e);
            *e = nullptr;
        }
    }
}

void AsioTestHost::WaitForRebuilds()
{
    if (idleEvent_ != nullptr)
        WaitForSingleObject(idleEvent_, INFINITE);
}

DWORD WINAPI AsioTestHost::HabitThread(LPVOID parameter)
{
    auto* host = static_cast<AsioTestHost*>(parameter);
    const HANDLE events[] = {host->stopEvent_, host->resetEvent_};
    DWORD pollMs = host->options_.PollPositionFromOwnThread ? 1 : INFINITE;
    // A host that polls every millisecond asks for a 1 ms clock tick, as such
    // hosts do; its waits would otherwise end on the 15.625 ms tick.
    if (pollMs != INFINITE)
        timeBeginPeriod(pollMs);
    for (;;) {
        DWORD wait = WaitForMultipleObjects(2, events, FALSE, pollMs);
        if (wait == WAIT_OBJECT_0) {
            if (pollMs != INFINITE)
                timeEndPeriod(pollMs);
            return 0;
        }
        if (wait == WAIT_OBJECT_0 + 1) {
            host->Rebuild();
            SetEvent(host->idleEvent_);
            continue;
        }
        IASIO* driver;
        {
            std::lock_guard<std::mutex> hold(host->lock_);
            driver = host->driver_;
        }
        ASIOSamples position{};
        ASIOTimeStamp stamp{};
        if (driver != nullptr && driver->getSamplePosition(&position, &stamp) == ASE_OK) {
            std::lock_guard<std::mutex> hold(host->lock_);
            ++host->stats_.PositionPolls;
        }
    }
}

// What a host does with a reset request: the whole road again, at the size
// the driver offers now.
void AsioTestHost::Rebuild()
{
    IASIO* driver;
    std::vector<ASIOBufferInfo> infos;
    {
        std::lock_guard<std::mutex> hold(lock_);
        driver = driver_;
        infos = infos_;
    }
    if (driver == nullptr || infos.empty())
        return;
    auto fail = [&](ASIOError error) {
        std::lock_guard<std::mutex> hold(lock_);
        ++stats_.RebuildFailures;
        stats_.LastRebuildError = error;
    };
    driver->stop();
    uint64_t nextFrame;
    {
        std::lock_guard<std::mutex> hold(lock_);
        nextFrame = nextOutputFrame_;
    }
    Detach();
    ASIOError result = driver->disposeBuffers();
    if (result != ASE_OK)
        return fail(result);
    LONG min = 0, max = 0, preferred = 0, granularity = 0;
    result = driver->getBufferSize(&min, &max, &preferred, &granularity);
    if (result != ASE_OK)
        return fail(result);
    result = driver->createBuffers(infos.data(), LONG(infos.size()), preferred, &callbacks_);
    if (result != ASE_OK)
        return fail(result);
    LONG inputs = 0, outputs = 0;
    driver->getChannels(&inputs, &outputs);
    auto typeOf = [&](bool input) {
        ASIOChannelInfo info{};
        info.isInput = (input ? inputs : outputs) > 0 ? ASIOBool(input) : ASIOBool(!input);
        driver->getChannelInfo(&info);
        return info.type;
    };
    Attach(driver, infos.data(), LONG(infos.size()), preferred, typeOf(true), typeOf(false), inputs, outputs);
    {
        // The host's output counter goes on where it stopped.
        std::lock_guard<std::mutex> hold(lock_);
        nextOutputFrame_ = nextFrame;
        ++stats_.Rebuilds;
    }
    result = driver->start();
    if (result != ASE_OK)
        fail(result);
}

void AsioTestHost::Attach(IASIO* driver, const ASIOBufferInfo* infos, LONG count, LONG bufferSize,
                          ASIOSampleType type, LONG deviceInputs, LONG deviceOutputs)
{
    Attach(driver, infos, count, bufferSize, type, type, deviceInputs, deviceOutputs);
}

void AsioTestHost::Attach(IASIO* driver, const ASIOBufferInfo* infos, LONG count, LONG bufferSize,
                          LONG deviceInputs, LONG deviceOutputs)
{
    // Each direction's own type: a device may capture and render in samples
    // of different sizes.
    ASIOSampleType types[2] = {ASIOSTInt32LSB, ASIOSTInt32LSB};
    for (int input = 0; input < 2; ++input) {
        ASIOChannelInfo info{};
        info.isInput = input ? ASIOTrue : ASIOFalse;
        if ((input ? deviceInputs : deviceOutputs) > 0 && driver->getChannelInfo(&info) == ASE_OK)
            types[input] = info.type;
    }
    Attach(driver, infos, count, bufferSize, types[1], types[0], deviceInputs, deviceOutputs);
}

void AsioTestHost::Attach(IASIO* driver, const ASIOBufferInfo* infos, LONG count, LONG bufferSize,
                          ASIOSampleType inputType, ASIOSampleType outputType, LONG deviceInputs, LONG deviceOutputs)
{
    std::lock_guard<std::mutex> hold(lock_);
    driver_ = driver;
    for (int half = 0; half < 2; ++half) {
        inputs_[half].clear();
        outputs_[half].clear();
    }
    inputChannels_.clear();
    outputChannels_.clear();
    infos_.assign(infos, infos + count);
    for (LONG i = 0; i < count; ++i) {
        for (int half = 0; half < 2; ++half)
            (infos[i].isInput ? inputs_ : outputs_)[half].push_back(infos[i].buffers[half]);
        (infos[i].isInput ? inputChannels_ : outputChannels_).push_back(infos[i].channelNum);
    }
    // DSD buffers hold one bit per sample, in 32-bit words of 32 samples.
    bool dsd = inputType == ASIOSTDSDInt8LSB1 || inputType == ASIOSTDSDInt8MSB1;
    frames_ = dsd ? bufferSize / 32 : bufferSize;
    inputBytes_ = SampleBytes(inputType);
    outputBytes_ = SampleBytes(outputType);
    inputInteger_ = IsIntegerType(inputType);
    inputDsd_ = dsd;
    outputInteger_ = IsIntegerType(outputType);
    deviceInputs_ = deviceInputs;
    deviceOutputs_ = deviceOutputs;
    nextOutputFrame_ = 0;
    interleaved_.assign(size_t(frames_) * deviceInputs_ * inputBytes_, 0);
    checker_.Reset(LayoutOf(deviceInputs_, inputBytes_, options_.InputBits), 0);
    StartHabits();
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

std::vector<AsioSwitchRecord> AsioTestHost::SwitchRecords() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return {switchRecords_.begin(), switchRecords_.end()};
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
    if (AsioTestHost* host = CurrentHost.load()) {
        std::lock_guard<std::mutex> hold(host->lock_);
        ++host->stats_.RateDidChangeCalls;
    }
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
        if (selector == kAsioLatenciesChanged)
            ++stats_.LatencyChanges;
    }
    LONG answer = 0;
    if (OnMessage(selector, value, &answer))
        return answer;
    switch (selector) {
    case kAsioEngineVersion:
        return options_.EngineVersion;
    case kAsioSupportsTimeInfo:
        return options_.TimeInfo ? 1 : 0;
    case kAsioResetRequest:
        // Acted on later, from the host's own thread: never inside the
        // driver's call.
        if (options_.ResetOnOwnThread && resetEvent_ != nullptr) {
            ResetEvent(idleEvent_);
            SetEvent(resetEvent_);
        }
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
            RecordSwitch(half);
            CheckInputs(half);
            if (options_.Echo)
                EchoInputs(half);
            else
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

namespace {
// Calls fn with the sample size, a compile-time constant for the usual
// containers so that the per-sample copies are single moves.
template <class Fn>
void WithSampleBytes(DWORD bytes, Fn&& fn)
{
    switch (bytes) {
    case 2:
        fn(std::integral_constant<size_t, 2>{});
        break;
    case 3:
        fn(std::integral_constant<size_t, 3>{});
        break;
    case 4:
        fn(std::integral_constant<size_t, 4>{});
        break;
    default:
        fn(size_t(bytes));
        break;
    }
}
}  // namespace

void AsioTestHost::WriteOutputs(LONG half)
{
    if (outputs_[half].empty() || outputBytes_ == 0)
        return;
    usb::SampleLayout layout = LayoutOf(deviceOutputs_, outputBytes_, options_.OutputBits);
    for (size_t k = 0; k < outputs_[half].size(); ++k) {
        auto* out = static_cast<uint8_t*>(outputs_[half][k]);
        LONG channel = outputChannels_[k];
        const bool counter = options_.WriteCounter && outputInteger_;
        WithSampleBytes(outputBytes_, [&](auto bytes) {
            for (LONG f = 0; f < frames_; ++f) {
                // Wide enough for every sample type; the counter fills the low four bytes.
                uint64_t word = 0;
                if (counter)
                    word = usb::PatternWord(
                        (nextOutputFrame_ + uint64_t(f)) * uint64_t(deviceOutputs_) + uint64_t(channel), layout);
                std::memcpy(out + size_t(f) * bytes, &word, std::min<size_t>(bytes, sizeof word));
            }
        });
    }
    nextOutputFrame_ += uint64_t(frames_);
    stats_.OutputFrames += uint64_t(frames_);
}

void AsioTestHost::EchoInputs(LONG half)
{
    for (size_t k = 0; k < outputs_[half].size(); ++k) {
        auto* out = static_cast<uint8_t*>(outputs_[half][k]);
        size_t bytes = size_t(frames_) * outputBytes_;
        const void* in = nullptr;
        for (size_t j = 0; j < inputs_[half].size(); ++j)
            if (inputChannels_[j] == outputChannels_[k] && inputBytes_ == outputBytes_)
                in = inputs_[half][j];
        if (in != nullptr)
            std::memcpy(out, in, bytes);
        else
            std::memset(out, 0, bytes);
    }
    nextOutputFrame_ += uint64_t(frames_);
    stats_.OutputFrames += uint64_t(frames_);
}

void AsioTestHost::RecordSwitch(LONG half)
{
    AsioSwitchRecord r;
    r.TimeHns = machine::Now();
    r.OutputFrame = nextOutputFrame_;
    // DSD words carry the device's counter as integer samples do.
    bool counter = inputInteger_ || inputDsd_;
    for (size_t j = 0; j < inputs_[half].size() && counter && deviceInputs_ > 0; ++j) {
        if (inputChannels_[j] != 0)
            continue;
        usb::SampleLayout layout = LayoutOf(deviceInputs_, inputBytes_, options_.InputBits);
        uint32_t word = 0;
        std::memcpy(&word, inputs_[half][j], std::min<DWORD>(inputBytes_, sizeof word));
        uint32_t shift = 8 * inputBytes_ - layout.bitResolution;
        uint32_t value = word >> shift;
        if (value % uint32_t(deviceInputs_) == 0 && word != 0) {
            r.HasInputFrame = true;
            r.InputFrame = value / uint32_t(deviceInputs_);
        }
    }
    switchRecords_.push_back(r);
    if (switchRecords_.size() > MaxSwitchRecords)
        switchRecords_.pop_front();
}

// The counter is checked only when the host reads every input, in order.
void AsioTestHost::CheckInputs(LONG half)
{
    if (!inputInteger_ || deviceInputs_ == 0 || LONG(inputChannels_.size()) != deviceInputs_)
        return;
    for (LONG c = 0; c < deviceInputs_; ++c)
        if (inputChannels_[c] != c)
            return;
    WithSampleBytes(inputBytes_, [&](auto bytes) {
        for (LONG c = 0; c < deviceInputs_; ++c) {
            const auto* in = static_cast<const uint8_t*>(inputs_[half][c]);
            for (LONG f = 0; f < frames_; ++f)
                std::memcpy(&interleaved_[(size_t(f) * deviceInputs_ + c) * bytes], in + size_t(f) * bytes, bytes);
        }
    });
    checker_.Feed(interleaved_.data(), uint32_t(frames_));
}

}  // namespace sim
