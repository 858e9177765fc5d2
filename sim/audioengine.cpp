#include "sim/audioengine.h"

#include <algorithm>
#include <cstring>

#include "io/iomgr.h"
#include "ob/process.h"
#include "pnp/pnpmgr.h"
#include "win32/win32.h"

namespace sim {

namespace {

constexpr ULONG ClientMaxRate = 768000;
// The rates the engine prefers, in order, when the caller names none.
constexpr ULONG PreferredRates[] = {48000, 44100, 96000, 88200, 192000, 176400};
constexpr ULONG IntersectionRoom = 256;
constexpr ULONG RangesRoom = 64 * 1024;
constexpr ULONG StereoChannels = 2;
// What the driver may have taken of the buffer ahead of the position.
constexpr ULONG GuardMs = 2;
constexpr ULONG PollingLeadMs = 4;
constexpr ULONG MaxFrameBytes = 2048;       // a frame split at the buffer's end goes through this much

KSPROPERTY Prop(const GUID& set, ULONG id, ULONG flags)
{
    KSPROPERTY p{};
    p.Set = set;
    p.Id = id;
    p.Flags = flags;
    return p;
}

KSP_PIN PinProp(ULONG id, ULONG pin)
{
    KSP_PIN p{};
    p.Property = Prop(KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET);
    p.PinId = pin;
    return p;
}

bool SameText(std::u16string_view a, std::u16string_view b)
{
    auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) {
               return up(x) == up(y);
           });
}

}  // namespace

AudioEngine::AudioEngine(std::string processName) : Proc(ob::CreateProcess(processName)), State(std::make_shared<Shared>())
{
}

AudioEngine::~AudioEngine()
{
    Close();
    ob::DestroyProcess(Proc);
}

std::vector<std::u16string> AudioEngine::FindInterfaces(bool capture)
{
    std::vector<std::u16string> links;
    auto direction = pnp::GetDeviceInterfaces(capture ? KSCATEGORY_CAPTURE : KSCATEGORY_RENDER);
    for (const pnp::DeviceInterface& audio : pnp::GetDeviceInterfaces(KSCATEGORY_AUDIO)) {
        for (const pnp::DeviceInterface& d : direction)
            if (SameText(d.InstanceId, audio.InstanceId) && SameText(d.ReferenceString, audio.ReferenceString)) {
                links.push_back(audio.SymbolicLink);
                break;
            }
    }
    return links;
}

NTSTATUS AudioEngine::Property(HANDLE handle, const void* in, ULONG inLen, void* out, ULONG outLen, ULONG* returned)
{
    win32::ProcessScope scope(Proc);
    ULONG ignored = 0;
    return io::DeviceIoControl(handle, IOCTL_KS_PROPERTY, in, inLen, out, outLen, returned ? returned : &ignored);
}

NTSTATUS AudioEngine::FilterProperty(const void* in, ULONG inLen, void* out, ULONG outLen, ULONG* returned)
{
    return Filter ? Property(Filter, in, inLen, out, outLen, returned) : STATUS_INVALID_HANDLE;
}

NTSTATUS AudioEngine::PinProperty(const void* in, ULONG inLen, void* out, ULONG outLen, ULONG* returned)
{
    return Pin ? Property(Pin, in, inLen, out, outLen, returned) : STATUS_INVALID_HANDLE;
}

NTSTATUS AudioEngine::OpenFilter(const std::u16string& symbolicLink)
{
    if (Filter)
        return STATUS_INVALID_DEVICE_STATE;
    win32::ProcessScope scope(Proc);
    pnp::DeviceInterface found{};
    bool known = false;
    for (const pnp::DeviceInterface& i : pnp::GetDeviceInterfaces(KSCATEGORY_AUDIO))
        if (SameText(i.SymbolicLink, symbolicLink)) {
            found = i;
            known = true;
        }
    if (!known)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    {
        std::lock_guard<std::mutex> lock(State->Lock);
        State->Gone = false;
        State->Link = symbolicLink;
    }
    // The engine lets go of a device whose interface goes, as the
    // platform's engine does when it hears of the removal.
    std::weak_ptr<Shared> weak = State;
    std::u16string instance = found.InstanceId;
    std::u16string reference = found.ReferenceString;
    NotificationCookie = pnp::RegisterInterfaceNotification(
        [weak, instance, reference](pnp::InterfaceChange change, const pnp::DeviceInterface& i) {
            if (change != pnp::InterfaceChange::Removal || !SameText(i.InstanceId, instance) ||
                !SameText(i.ReferenceString, reference))
                return;
            if (auto shared = weak.lock())
                shared->Gone = true;
        });
    NTSTATUS status = io::CreateFile(symbolicLink, &Filter);
    if (!NT_SUCCESS(status)) {
        pnp::UnregisterInterfaceNotification(NotificationCookie);
        NotificationCookie = 0;
        Filter = nullptr;
        return status;
    }
    Link = symbolicLink;
    return STATUS_SUCCESS;
}

NTSTATUS AudioEngine::FindStreamingPin(bool capture, ULONG* pin)
{
    KSPROPERTY count = Prop(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET);
    ULONG pins = 0;
    NTSTATUS status = FilterProperty(&count, sizeof(count), &pins, sizeof(pins), nullptr);
    if (!NT_SUCCESS(status))
        return status;
    for (ULONG p = 0; p < pins; ++p) {
        KSP_PIN flow = PinProp(KSPROPERTY_PIN_DATAFLOW, p);
        KSP_PIN communication = PinProp(KSPROPERTY_PIN_COMMUNICATION, p);
        KSPIN_DATAFLOW f{};
        KSPIN_COMMUNICATION c{};
        if (!NT_SUCCESS(FilterProperty(&flow, sizeof(flow), &f, sizeof(f), nullptr)) ||
            !NT_SUCCESS(FilterProperty(&communication, sizeof(communication), &c, sizeof(c), nullptr)))
            continue;
        if (f == (capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN) &&
            (c == KSPIN_COMMUNICATION_SINK || c == KSPIN_COMMUNICATION_BOTH)) {
            *pin = p;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS AudioEngine::PinRanges(ULONG pin, std::vector<KSDATARANGE_AUDIO>* ranges)
{
    KSP_PIN request = PinProp(KSPROPERTY_PIN_DATARANGES, pin);
    // Room for far more ranges than a streaming interface has alternates.
    ULONG size = RangesRoom;
    std::vector<uint64_t> reply(size / 8);
    NTSTATUS status = FilterProperty(&request, sizeof(request), reply.data(), size, &size);
    if (!NT_SUCCESS(status))
        return status;
    if (size < sizeof(KSMULTIPLE_ITEM) || size > RangesRoom)
        return STATUS_INVALID_BUFFER_SIZE;
    const auto* bytes = reinterpret_cast<const uint8_t*>(reply.data());
    KSMULTIPLE_ITEM item;
    std::memcpy(&item, bytes, sizeof(item));
    size = std::min(size, item.Size);
    ULONG at = sizeof(KSMULTIPLE_ITEM);
    for (ULONG n = 0; n < item.Count; ++n) {
        at = (at + 7) & ~7u;
        if (at > size || size - at < sizeof(KSDATARANGE))
            return STATUS_INVALID_BUFFER_SIZE;
        KSDATARANGE head;
        std::memcpy(&head, bytes + at, sizeof(head));
        if (head.FormatSize < sizeof(KSDATARANGE) || head.FormatSize > size - at)
            return STATUS_INVALID_BUFFER_SIZE;
        // PCM wave ranges only: a wildcard or unwritten sub-format (a raw
        // data alternate) says nothing the engine can play.
        if (head.FormatSize >= sizeof(KSDATARANGE_AUDIO) && IsEqualGUID(head.MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
            IsEqualGUID(head.SubFormat, KSDATAFORMAT_SUBTYPE_PCM) &&
            IsEqualGUID(head.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
            KSDATARANGE_AUDIO audio;
            std::memcpy(&audio, bytes + at, sizeof(audio));
            ranges->push_back(audio);
        }
        at += head.FormatSize;
    }
    return STATUS_SUCCESS;
}

// The format the engine asks for: what one of the pin's ranges offers, the
// caller's choices where it made them; otherwise the first range's channels
// and widest samples (the driver lists its best first) at a common rate.
bool AudioEngine::ChooseFormat(const std::vector<KSDATARANGE_AUDIO>& ranges, const AudioEngineOptions& options,
                               ULONG* channels, ULONG* bits, ULONG* rate)
{
    for (const KSDATARANGE_AUDIO& r : ranges) {
        if (r.MaximumChannels == 0 || r.MinimumBitsPerSample > r.MaximumBitsPerSample ||
            r.MinimumSampleFrequency > r.MaximumSampleFrequency)
            continue;
        if (options.Channels && options.Channels > r.MaximumChannels)
            continue;
        if (options.BitsPerSample &&
            (options.BitsPerSample < r.MinimumBitsPerSample || options.BitsPerSample > r.MaximumBitsPerSample))
            continue;
        if (options.Rate && (options.Rate < r.MinimumSampleFrequency || options.Rate > r.MaximumSampleFrequency))
            continue;
        *channels = options.Channels ? options.Channels : r.MaximumChannels;
        *bits = options.BitsPerSample ? options.BitsPerSample : r.MaximumBitsPerSample;
        *rate = options.Rate;
        for (ULONG common : PreferredRates)
            if (!*rate && common >= r.MinimumSampleFrequency && common <= r.MaximumSampleFrequency)
                *rate = common;  // the first that fits
        if (!*rate)
            *rate = std::min(r.MaximumSampleFrequency, ClientMaxRate);
        return true;
    }
    return false;
}

NTSTATUS AudioEngine::Negotiate(ULONG pin, const AudioEngineOptions& options, std::vector<uint8_t>* format)
{
    std::vector<KSDATARANGE_AUDIO> ranges;
    NTSTATUS status = PinRanges(pin, &ranges);
    if (!NT_SUCCESS(status))
        return status;
    ULONG channels = 0, bits = 0, rate = 0;
    if (!ChooseFormat(ranges, options, &channels, &bits, &rate))
        return STATUS_NO_MATCH;

    struct {
        KSP_PIN Pin;
        KSMULTIPLE_ITEM Item;
        KSDATARANGE_AUDIO Range;
    } request{};
    static_assert(offsetof(decltype(request), Range) % 8 == 0);
    request.Pin = PinProp(KSPROPERTY_PIN_DATAINTERSECTION, pin);
    request.Item.Size = sizeof(request.Item) + sizeof(request.Range);
    request.Item.Count = 1;
    KSDATARANGE_AUDIO& r = request.Range;
    r.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    r.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    // A range's channel count is a maximum, and a client range of one
    // channel matches nothing: a mono pin is asked with a stereo range
    // unless the caller asked for mono itself.
    r.MaximumChannels = options.Channels ? channels : std::max<ULONG>(channels, StereoChannels);
    r.MinimumBitsPerSample = r.MaximumBitsPerSample = bits;
    r.MinimumSampleFrequency = r.MaximumSampleFrequency = rate;
    std::vector<uint8_t> result(IntersectionRoom);
    ULONG returned = 0;
    status = FilterProperty(&request, sizeof(request), result.data(), IntersectionRoom, &returned);
    if (!NT_SUCCESS(status))
        return status;
    if (returned < sizeof(KSDATAFORMAT_WAVEFORMATEX))
        return STATUS_INVALID_BUFFER_SIZE;
    result.resize(returned);
    *format = std::move(result);
    return STATUS_SUCCESS;
}

NTSTATUS AudioEngine::CreatePin(const AudioEngineOptions& options)
{
    if (!Filter || Pin)
        return STATUS_INVALID_DEVICE_STATE;
    win32::ProcessScope scope(Proc);
    Options = options;
    NTSTATUS status = FindStreamingPin(options.Capture, &StreamPin);
    if (!NT_SUCCESS(status))
        return status;
    std::vector<uint8_t> format;
    status = Negotiate(StreamPin, options, &format);
    if (!NT_SUCCESS(status))
        return status;
    std::memcpy(&Wave, format.data() + sizeof(KSDATAFORMAT), sizeof(Wave));
    Layout.channels = static_cast<uint8_t>(Wave.nChannels);
    Layout.subslotBytes = static_cast<uint8_t>(Wave.wBitsPerSample / 8);
    Layout.bitResolution = static_cast<uint8_t>(Wave.wBitsPerSample);
    if (Wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format.size() >= sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)) {
        auto* ext = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(format.data());
        Layout.bitResolution = static_cast<uint8_t>(ext->WaveFormatExt.Samples.wValidBitsPerSample);
    }
    ValidBits = Layout.bitResolution;

    // KSSTRING_Pin, a backslash, the connection and its format.
    KSPIN_CONNECT connect{};
    connect.Interface.Set = KSINTERFACESETID_Standard;
    connect.Interface.Id = KSINTERFACE_STANDARD_LOOPED_STREAMING;
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    connect.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    connect.PinId = StreamPin;
    connect.Priority.PriorityClass = KSPRIORITY_NORMAL;
    connect.Priority.PrioritySubClass = 1;
    const auto* connectBytes = reinterpret_cast<const uint8_t*>(&connect);
    std::vector<uint8_t> parameters(connectBytes, connectBytes + sizeof(connect));
    parameters.insert(parameters.end(), format.begin(), format.end());
    if (parameters.size() % 2)
        parameters.push_back(0);
    std::u16string name = KSSTRING_Pin;
    name += u'\\';
    name.append(reinterpret_cast<const char16_t*>(parameters.data()), parameters.size() / 2);
    status = io::CreateFileRelative(Filter, name, io::CreateOptions{}, &Pin);
    if (!NT_SUCCESS(status)) {
        Pin = nullptr;
        return status;
    }

    // The cyclic buffer: whole frames of BufferMs.
    ULONG frames = std::max<ULONG>(1, Wave.nSamplesPerSec * options.BufferMs / 1000);
    ULONG requested = frames * Wave.nBlockAlign + options.BufferExtraBytes;
    KSRTAUDIO_BUFFER reply{};
    if (options.NotificationCount) {
        KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION p{};
        p.Property = Prop(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION, KSPROPERTY_TYPE_GET);
        p.RequestedBufferSize = requested;
        p.NotificationCount = options.NotificationCount;
        status = PinProperty(&p, sizeof(p), &reply, sizeof(reply), nullptr);
    } else {
        KSRTAUDIO_BUFFER_PROPERTY p{};
        p.Property = Prop(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER, KSPROPERTY_TYPE_GET);
        p.RequestedBufferSize = requested;
        status = PinProperty(&p, sizeof(p), &reply, sizeof(reply), nullptr);
    }
    if (!NT_SUCCESS(status)) {
        ClosePin();
        return status;
    }
    BufferAddress = static_cast<unsigned char*>(reply.BufferAddress);
    BufferSize = reply.ActualBufferSize;
    if (BufferSize < Wave.nBlockAlign) {
        ClosePin();
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Woken by events, the engine keeps all but what the driver may be
    // reading written; polling, LeadMs ahead.
    ULONG guardFrames = std::max<ULONG>(1, Wave.nSamplesPerSec * GuardMs / 1000);
    ULONG leadFrames = options.LeadMs ? Wave.nSamplesPerSec * options.LeadMs / 1000
                       : options.NotificationCount
                           ? (BufferSize / Wave.nBlockAlign > guardFrames ? BufferSize / Wave.nBlockAlign - guardFrames
                                                                          : 1)
                           : Wave.nSamplesPerSec * PollingLeadMs / 1000;
    LeadBytes = std::min(std::max<ULONG>(1, leadFrames) * Wave.nBlockAlign, BufferSize - Wave.nBlockAlign);

    if (!StopEvent)
        StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (options.NotificationCount) {
        NotifyEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY p{};
        p.Property = Prop(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT, KSPROPERTY_TYPE_GET);
        p.NotificationEvent = NotifyEvent;
        status = PinProperty(&p, sizeof(p), nullptr, 0, nullptr);
        if (!NT_SUCCESS(status)) {
            ClosePin();
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS AudioEngine::SetState(KSSTATE state)
{
    KSPROPERTY p = Prop(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET);
    return PinProperty(&p, sizeof(p), &state, sizeof(state), nullptr);
}

NTSTATUS AudioEngine::GetState(KSSTATE* state)
{
    KSPROPERTY p = Prop(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET);
    return PinProperty(&p, sizeof(p), state, sizeof(*state), nullptr);
}

NTSTATUS AudioEngine::GetPosition(KSAUDIO_POSITION* position)
{
    KSPROPERTY p = Prop(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET);
    return PinProperty(&p, sizeof(p), position, sizeof(*position), nullptr);
}

void AudioEngine::SetCounterBits(ULONG bits)
{
    Layout.bitResolution = static_cast<uint8_t>(bits ? std::min(bits, ValidBits) : ValidBits);
}

NTSTATUS AudioEngine::Start()
{
    if (!Pin || Worker.Joinable())
        return STATUS_INVALID_DEVICE_STATE;
    win32::ProcessScope scope(Proc);
    {
        std::lock_guard<std::mutex> lock(StatsLock);
        Counters = AudioEngineStats{};
        LastOffset = 0;
        Played = Written = NextFrame = Read = 0;
        Checker.Reset(Layout, 0);
        if (!Options.Capture)
            WriteAhead(0);
    }
    NTSTATUS status = SetState(KSSTATE_RUN);
    if (!NT_SUCCESS(status))
        return status;
    Stopping = false;
    Ended = false;
    ResetEvent(StopEvent);
    machine::ThreadOptions thread;
    thread.Process = Proc;
    Worker = machine::StartThread("audio engine", [this] { Run(); }, thread);
    return STATUS_SUCCESS;
}

NTSTATUS AudioEngine::Stop()
{
    win32::ProcessScope scope(Proc);
    if (Worker.Joinable()) {
        Stopping = true;
        if (StopEvent)
            SetEvent(StopEvent);
        Worker.Join();
        Worker = machine::Thread();
    }
    return Pin ? SetState(KSSTATE_STOP) : STATUS_SUCCESS;
}

void AudioEngine::Close()
{
    win32::ProcessScope scope(Proc);
    if (Worker.Joinable()) {
        Stopping = true;
        if (StopEvent)
            SetEvent(StopEvent);
        Worker.Join();
        Worker = machine::Thread();
    }
    CloseHandles();
}

void AudioEngine::ClosePin()
{
    win32::ProcessScope scope(Proc);
    if (Pin) {
        io::CloseHandle(Pin);
        Pin = nullptr;
    }
    if (NotifyEvent) {
        CloseHandle(NotifyEvent);
        NotifyEvent = nullptr;
    }
    BufferAddress = nullptr;
    BufferSize = 0;
}

// The streaming thread calls this when the device went; everyone else
// only after the thread has ended.
void AudioEngine::CloseDevice()
{
    win32::ProcessScope scope(Proc);
    if (NotificationCookie) {
        pnp::UnregisterInterfaceNotification(NotificationCookie);
        NotificationCookie = 0;
    }
    // The pin goes before its filter, as its file object refers to it.
    ClosePin();
    if (Filter) {
        io::CloseHandle(Filter);
        Filter = nullptr;
    }
}

void AudioEngine::CloseHandles()
{
    win32::ProcessScope scope(Proc);
    CloseDevice();
    if (StopEvent) {
        CloseHandle(StopEvent);
        StopEvent = nullptr;
    }
    BufferAddress = nullptr;
    BufferSize = 0;
}

void AudioEngine::Fail(NTSTATUS status)
{
    Counters.LastError = status;
}

void AudioEngine::Run()
{
    // An engine that misses two buffers' worth of events wakes anyway.
    DWORD eventTimeout = 2 * std::max<ULONG>(1, Options.BufferMs);
    while (!Stopping && !State->Gone) {
        if (NotifyEvent) {
            HANDLE handles[] = {NotifyEvent, StopEvent};
            DWORD r = WaitForMultipleObjects(2, handles, FALSE, eventTimeout);
            std::lock_guard<std::mutex> lock(StatsLock);
            if (r == WAIT_OBJECT_0)
                Counters.Events++;
            else if (r == WAIT_TIMEOUT)
                Counters.EventTimeouts++;
        } else {
            WaitForSingleObject(StopEvent, Options.PeriodMs);
        }
        if (Stopping || State->Gone)
            break;
        Step();
    }
    if (State->Gone && !Stopping) {
        // The device went: let go of it at once, from the engine's own thread.
        CloseDevice();
        std::lock_guard<std::mutex> lock(StatsLock);
        Counters.DeviceGone = true;
    }
    Ended = true;
}

void AudioEngine::Step()
{
    KSAUDIO_POSITION position{};
    NTSTATUS status = GetPosition(&position);
    std::lock_guard<std::mutex> lock(StatsLock);
    Counters.Wakeups++;
    Counters.PositionReads++;
    if (!NT_SUCCESS(status) || position.PlayOffset >= BufferSize) {
        Counters.PositionErrors++;
        Fail(NT_SUCCESS(status) ? STATUS_INVALID_BUFFER_SIZE : status);
        return;
    }
    ULONG offset = static_cast<ULONG>(position.PlayOffset);
    ULONG moved = (offset + BufferSize - LastOffset) % BufferSize;
    LastOffset = offset;
    Played += moved;
    Counters.PositionBytes = Played;
    Counters.LastPosition = offset;
    if (Options.Capture)
        ReadBehind(offset);
    else
        WriteAhead(offset);
}

// Under StatsLock.
void AudioEngine::WriteAhead(ULONG)
{
    ULONG frame = Wave.nBlockAlign;
    if (Written < Played) {
        Counters.Underruns++;
        Written = Played - Played % frame;
    }
    uint64_t target = Played + LeadBytes;
    while (Written + frame <= target) {
        ULONG at = static_cast<ULONG>(Written % BufferSize);
        uint64_t frames = std::min<uint64_t>((target - Written) / frame, (BufferSize - at) / frame);
        if (frames == 0) {
            // A frame that meets the end of the buffer continues at its start.
            if (frame > MaxFrameBytes)
                break;
            uint8_t one[MaxFrameBytes];
            usb::WritePattern(one, NextFrame, 1, Layout);
            ULONG head = BufferSize - at;
            std::memcpy(BufferAddress + at, one, head);
            std::memcpy(BufferAddress, one + head, frame - head);
            frames = 1;
        } else {
            usb::WritePattern(BufferAddress + at, NextFrame, static_cast<uint32_t>(frames), Layout);
        }
        NextFrame += frames;
        Written += frames * frame;
        Counters.BytesWritten += frames * frame;
    }
}

// Under StatsLock.
void AudioEngine::ReadBehind(ULONG)
{
    ULONG frame = Wave.nBlockAlign;
    if (Played - Read > BufferSize) {
        Counters.Overruns++;
        Read = Played - BufferSize;
        Read -= Read % frame;
    }
    while (Read + frame <= Played) {
        ULONG at = static_cast<ULONG>(Read % BufferSize);
        uint64_t frames = std::min<uint64_t>((Played - Read) / frame, (BufferSize - at) / frame);
        if (frames == 0) {
            if (frame > MaxFrameBytes)
                break;
            uint8_t one[MaxFrameBytes];
            ULONG head = BufferSize - at;
            std::memcpy(one, BufferAddress + at, head);
            std::memcpy(one + head, BufferAddress, frame - head);
            Checker.Feed(one, 1);
            frames = 1;
        } else {
            Checker.Feed(BufferAddress + at, static_cast<uint32_t>(frames));
        }
        Read += frames * frame;
        Counters.BytesRead += frames * frame;
    }
    Counters.PatternFrames = Checker.PatternFrames();
    Counters.SilentFrames = Checker.SilentFrames();
    Counters.PatternBreaks = Checker.Breaks();
}

bool AudioEngine::WaitForProgress(uint64_t bytes, ULONG timeoutMs)
{
    for (ULONG waited = 0;; ++waited) {
        {
            std::lock_guard<std::mutex> lock(StatsLock);
            if (Counters.PositionBytes >= bytes)
                return true;
        }
        if (waited >= timeoutMs || Ended)
            return false;
        LARGE_INTEGER t;
        t.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &t);
    }
}

bool AudioEngine::WaitForDeviceGone(ULONG timeoutMs)
{
    pnp::FlushInterfaceNotifications();
    for (ULONG waited = 0;; ++waited) {
        if (Ended && State->Gone)
            break;
        if (waited >= timeoutMs)
            return false;
        LARGE_INTEGER t;
        t.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &t);
    }
    win32::ProcessScope scope(Proc);
    if (Worker.Joinable()) {
        Worker.Join();
        Worker = machine::Thread();
    }
    return true;
}

AudioEngineStats AudioEngine::Stats() const
{
    std::lock_guard<std::mutex> lock(StatsLock);
    return Counters;
}

}  // namespace sim
