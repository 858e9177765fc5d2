// WaveRTTest: the WaveRT miniport and its streams linked into the test, on a
// booted machine, in front of a recording adapter and the port class
// driver's own WaveRT port and buffer memory. The adapter records every call
// the miniport makes (the WaveDeviceLock sequences, the spans TransferData
// lends) and can be told to refuse; its filter descriptor is the test's own
// table of ranges.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter.h"
#include "trace.h"
#include "portcls/portclsmgr.h"
#include "support/machine_fixture.h"
#include "trace/tracelog.h"
#include "usb/filterdesc.h"
#include "wavert.h"
#include "wavert_stream.h"

namespace waverttest {

struct Span {
    PVOID Address;
    ULONG Length;
};

class RecordingAdapter final : public IUSBAudioAdapter {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* object) override
    {
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IUSBAudioAdapter)) {
            *object = static_cast<IUSBAudioAdapter*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++Refs; }
    STDMETHODIMP_(ULONG) Release() override { return --Refs; }

    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT, PDEVICE_OBJECT) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) OpenStreams(ULONG capture, ULONG render, ULONG exclusive) override
    {
        Log("OpenStreams " + std::to_string(capture) + std::to_string(render) + std::to_string(exclusive));
        return OpenStreamsStatus;
    }
    STDMETHODIMP_(NTSTATUS) CloseStreams(ULONG capture, ULONG render) override
    {
        Log("CloseStreams " + std::to_string(capture) + std::to_string(render));
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) RegisterMiniport(IUSBAudioWaveRT* miniport) override
    {
        Registered = miniport;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) UnregisterMiniport(IUSBAudioWaveRT* miniport) override
    {
        if (Registered == miniport)
            Registered = nullptr;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) OpenStream(UCHAR direction, USHORT tag, ULONG channels, ULONG bits, ULONG rate) override
    {
        Log("OpenStream " + std::to_string(direction) + " " + std::to_string(tag) + " " + std::to_string(channels) +
            " " + std::to_string(bits) + " " + std::to_string(rate));
        return OpenStreamStatus;
    }
    STDMETHODIMP_(void) CloseStream(UCHAR direction) override { Log("CloseStream " + std::to_string(direction)); }
    STDMETHODIMP_(void) OnRenderPacket(PVOID address, ULONG length) override { Lend(address, length); }
    STDMETHODIMP_(void) OnCapturePacket(PVOID address, ULONG length) override { Lend(address, length); }
    STDMETHODIMP_(void) FlushRenderList() override {}
    STDMETHODIMP_(void) FlushCaptureList() override {}
    STDMETHODIMP_(void) OnRemove() override {}
    STDMETHODIMP_(NTSTATUS) PropertyAudioLevel(PPCPROPERTY_REQUEST) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(NTSTATUS) PropertyJack(PPCPROPERTY_REQUEST) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(NTSTATUS) GetPinModes(ULONG, GUID*, PULONG) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(NTSTATUS) GetSampleRate(PULONG rate) override
    {
        *rate = FixedRate;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) SetSampleRate(ULONG) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(NTSTATUS) GetSampleRateLimits(PULONG, PULONG) override { return STATUS_NOT_SUPPORTED; }
    // The device's clock runs only inside [ClockLowest, ClockHighest].
    STDMETHODIMP_(NTSTATUS) GetSampleRateRange(UCHAR, PULONG lower, PULONG upper) override
    {
        if (*lower < ClockLowest)
            *lower = ClockLowest;
        if (*upper > ClockHighest)
            *upper = ClockHighest;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetFilterDescriptor(FilterDescriptor* descriptor) override
    {
        if (!NT_SUCCESS(DescriptorStatus))
            return DescriptorStatus;
        *descriptor = Descriptor;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) FreeFilterDescriptor(FilterDescriptor* descriptor) override
    {
        *descriptor = FilterDescriptor{};
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) StartStream(UCHAR direction, ULONG bytes) override
    {
        Log("StartStream " + std::to_string(direction) + " " + std::to_string(bytes));
        return StartStatus;
    }
    STDMETHODIMP_(NTSTATUS) StopStream(UCHAR direction, ULONG) override
    {
        Log("StopStream " + std::to_string(direction));
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetDataPipe(UCHAR direction, PDRMFORWARD forward) override
    {
        forward->DeviceObject = reinterpret_cast<PDEVICE_OBJECT>(&Refs);
        forward->Context = reinterpret_cast<PVOID>(uintptr_t(0x100 + direction));
        return STATUS_SUCCESS;
    }

    std::vector<std::string> TakeLog()
    {
        std::lock_guard<std::mutex> lock(Lock);
        std::vector<std::string> out;
        out.swap(Calls);
        return out;
    }
    std::vector<Span> TakeSpans()
    {
        std::lock_guard<std::mutex> lock(Lock);
        std::vector<Span> out;
        out.swap(Spans);
        return out;
    }

    ULONG Refs = 1;
    IUSBAudioWaveRT* Registered = nullptr;
    ULONG FixedRate = 0;
    ULONG ClockLowest = 0;
    ULONG ClockHighest = 0xFFFFFFFF;
    NTSTATUS OpenStreamsStatus = STATUS_SUCCESS;
    NTSTATUS OpenStreamStatus = STATUS_SUCCESS;
    NTSTATUS StartStatus = STATUS_SUCCESS;
    NTSTATUS DescriptorStatus = STATUS_SUCCESS;
    FilterDescriptor Descriptor{};

private:
    void Log(std::string call)
    {
        std::lock_guard<std::mutex> lock(Lock);
        Calls.push_back(std::move(call));
    }
    void Lend(PVOID address, ULONG length)
    {
        std::lock_guard<std::mutex> lock(Lock);
        Spans.push_back({address, length});
    }

    std::mutex Lock;
    std::vector<std::string> Calls;
    std::vector<Span> Spans;
};

// Pins of the test's filter.
constexpr ULONG RenderPin = 0;
constexpr ULONG BridgePin = 1;
constexpr ULONG CapturePin = 2;

inline KSDATARANGE_AUDIO AudioRange(ULONG channels, ULONG minBits, ULONG maxBits, ULONG minRate, ULONG maxRate)
{
    KSDATARANGE_AUDIO r{};
    r.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    r.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    r.MaximumChannels = channels;
    r.MinimumBitsPerSample = minBits;
    r.MaximumBitsPerSample = maxBits;
    r.MinimumSampleFrequency = minRate;
    r.MaximumSampleFrequency = maxRate;
    return r;
}

// A pin's format: WAVEFORMATEXTENSIBLE unless extensible is false.
inline KSDATAFORMAT_WAVEFORMATEXTENSIBLE WaveFormat(USHORT channels, USHORT bits, ULONG rate,
                                                    const GUID& subFormat = KSDATAFORMAT_SUBTYPE_PCM,
                                                    bool extensible = true)
{
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
    f.DataFormat.FormatSize = extensible ? sizeof(f) : sizeof(KSDATAFORMAT_WAVEFORMATEX);
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = subFormat;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEX& w = f.WaveFormatExt.Format;
    w.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
    w.nChannels = channels;
    w.nSamplesPerSec = rate;
    w.wBitsPerSample = bits;
    w.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    w.nAvgBytesPerSec = w.nBlockAlign * rate;
    w.cbSize = extensible ? WaveFormatExtensibleExtraBytes : 0;
    f.WaveFormatExt.Samples.wValidBitsPerSample = bits;
    f.WaveFormatExt.SubFormat = subFormat;
    return f;
}

class WaveRTTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        WppRegisterProvider(&DriverTraceProvider);
        trace::Clear();
        portcls::ClearFaults();
        portcls::OfferDrmPort(true);
        SetRanges({AudioRange(2, 16, 24, 44100, 96000)}, {AudioRange(2, 16, 24, 44100, 96000)}, false);
    }

    void TearDown() override
    {
        ReleaseStreams();
        if (Miniport) {
            Miniport->Release();
            Miniport = nullptr;
        }
        if (Port) {
            Port->Release();
            Port = nullptr;
        }
        if (PortStream) {
            PortStream->Release();
            PortStream = nullptr;
        }
        EXPECT_EQ(1u, Adapter.Refs) << "the miniport kept a reference on the adapter";
        EXPECT_EQ(0u, portcls::GetCounters().LivePageAllocations);
        portcls::ClearFaults();
        WppUnregisterProvider(&DriverTraceProvider);
        MachineTest::TearDown();
    }

    // The descriptor: pin 0 renders, pin 1 is a bridge, pin 2 captures. With
    // attributes, each list is closed by the raw-mode attribute list.
    void SetRanges(std::vector<KSDATARANGE_AUDIO> render, std::vector<KSDATARANGE_AUDIO> capture, bool attributes)
    {
        RenderRanges = std::move(render);
        CaptureRanges = std::move(capture);
        auto fill = [&](std::vector<KSDATARANGE_AUDIO>& ranges, std::vector<PKSDATARANGE>& pointers,
                        DataRangeList& list) {
            pointers.clear();
            for (auto& r : ranges)
                pointers.push_back(&r.DataRange);
            if (attributes && !ranges.empty()) {
                ranges.back().DataRange.Flags = KSDATARANGE_ATTRIBUTES;
                pointers.push_back(reinterpret_cast<PKSDATARANGE>(&DataRangeAttributeList));
            }
            list.Count = static_cast<ULONG>(pointers.size());
            list.Ranges = pointers.empty() ? nullptr : pointers.data();
        };
        FilterDescriptor& d = Adapter.Descriptor;
        fill(RenderRanges, RenderPointers, d.RenderRanges);
        fill(CaptureRanges, CapturePointers, d.CaptureRanges);
        Pins[RenderPin] = {};
        Pins[RenderPin].KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_IN;
        Pins[RenderPin].KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
        Pins[BridgePin] = {};
        Pins[BridgePin].KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_OUT;
        Pins[BridgePin].KsPinDescriptor.Communication = KSPIN_COMMUNICATION_BRIDGE;
        Pins[CapturePin] = {};
        Pins[CapturePin].KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_OUT;
        Pins[CapturePin].KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
        d.Filter = {};
        d.Filter.PinSize = sizeof(FilterPin);
        d.Filter.PinCount = 3;
        d.Filter.Pins = Pins;
    }

    // A miniport initialised on the recording adapter and a WaveRT port.
    void CreateMiniport()
    {
        PUNKNOWN unknown = nullptr;
        ASSERT_EQ(STATUS_SUCCESS, CreateUSBAudioWaveRT(&unknown, GUID_NULL, nullptr, POOL_FLAG_NON_PAGED));
        ASSERT_EQ(STATUS_SUCCESS, unknown->QueryInterface(IID_IUSBAudioWaveRT, reinterpret_cast<PVOID*>(&Miniport)));
        unknown->Release();
        PPORT port = nullptr;
        ASSERT_EQ(STATUS_SUCCESS, PcNewPort(&port, CLSID_PortWaveRT));
        Port = static_cast<PPORTWAVERT>(port);
        ASSERT_EQ(STATUS_SUCCESS, Miniport->Init(&Adapter, nullptr, Port));
        PortStream = portcls::CreatePortStream();
        Adapter.TakeLog();
    }

    CUSBAudioWaveRT* Object() { return static_cast<CUSBAudioWaveRT*>(Miniport); }

    NTSTATUS NewStream(BOOLEAN capture, const void* format, PMINIPORTWAVERTSTREAM* out)
    {
        return Miniport->NewStream(out, PortStream, capture ? CapturePin : RenderPin, capture,
                                   static_cast<PKSDATAFORMAT>(const_cast<void*>(format)));
    }

    // A stream of the direction at 2 x bits, 48 kHz, with a buffer.
    PMINIPORTWAVERTSTREAMNOTIFICATION MakeStream(BOOLEAN capture, ULONG bufferBytes, ULONG notifications = 1,
                                                 USHORT bits = 16)
    {
        auto format = WaveFormat(2, bits, 48000);
        PMINIPORTWAVERTSTREAM stream = nullptr;
        EXPECT_EQ(STATUS_SUCCESS, NewStream(capture, &format, &stream));
        if (!stream)
            return nullptr;
        PMINIPORTWAVERTSTREAMNOTIFICATION n = nullptr;
        EXPECT_EQ(STATUS_SUCCESS,
                  stream->QueryInterface(IID_IMiniportWaveRTStreamNotification, reinterpret_cast<PVOID*>(&n)));
        stream->Release();
        Entry entry{n, nullptr, bufferBytes};
        if (bufferBytes) {
            ULONG actual = 0;
            ULONG offset = 0;
            MEMORY_CACHING_TYPE cache;
            EXPECT_EQ(STATUS_SUCCESS, n->AllocateBufferWithNotification(notifications, bufferBytes, &entry.Mdl,
                                                                        &actual, &offset, &cache));
            EXPECT_EQ(bufferBytes, actual);
            EXPECT_EQ(0u, offset);
            EXPECT_EQ(MmCached, cache);
        }
        Streams.push_back(entry);
        Adapter.TakeLog();
        return n;
    }

    // The system address of a stream's buffer.
    PUCHAR BufferOf(PMINIPORTWAVERTSTREAMNOTIFICATION stream)
    {
        for (const Entry& e : Streams)
            if (e.Stream == stream && e.Mdl)
                return static_cast<PUCHAR>(MmGetMdlVirtualAddress(e.Mdl));
        return nullptr;
    }

    // Walks a stream through the states from STOP to the one given.
    static void RunUp(PMINIPORTWAVERTSTREAM stream, KSSTATE to)
    {
        for (int s = KSSTATE_ACQUIRE; s <= to; ++s)
            ASSERT_EQ(STATUS_SUCCESS, stream->SetState(static_cast<KSSTATE>(s)));
    }

    // As the port closes a pin: back to STOP, the buffer freed, released.
    void ReleaseStream(PMINIPORTWAVERTSTREAMNOTIFICATION stream)
    {
        for (auto it = Streams.begin(); it != Streams.end(); ++it) {
            if (it->Stream != stream)
                continue;
            // ACQUIRE is one step from every state but RUN.
            if (!NT_SUCCESS(stream->SetState(KSSTATE_ACQUIRE))) {
                stream->SetState(KSSTATE_PAUSE);
                stream->SetState(KSSTATE_ACQUIRE);
            }
            stream->SetState(KSSTATE_STOP);
            if (it->Mdl)
                stream->FreeBufferWithNotification(it->Mdl, it->Size);
            stream->Release();
            Streams.erase(it);
            return;
        }
    }

    void ReleaseStreams()
    {
        while (!Streams.empty())
            ReleaseStream(Streams.back().Stream);
    }

    struct Entry {
        PMINIPORTWAVERTSTREAMNOTIFICATION Stream;
        PMDL Mdl;
        ULONG Size;
    };

    RecordingAdapter Adapter;
    PUSBAUDIOWAVERT Miniport = nullptr;
    PPORTWAVERT Port = nullptr;
    IPortWaveRTStream* PortStream = nullptr;
    std::vector<Entry> Streams;
    std::vector<KSDATARANGE_AUDIO> RenderRanges;
    std::vector<KSDATARANGE_AUDIO> CaptureRanges;
    std::vector<PKSDATARANGE> RenderPointers;
    std::vector<PKSDATARANGE> CapturePointers;
    FilterPin Pins[3] = {};
};

}  // namespace waverttest
