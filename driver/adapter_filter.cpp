// The adapter's side of the WaveRT filter: the descriptor the miniport holds
// and the pin modes of the registered miniport's filter. The KS property
// requests of its nodes and pins are in adapter_properties.cpp.
#include "adapter.h"

#include "trace.h"
#include "usb/filterdesc.h"
#include "wavert.h"

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::GetFilterDescriptor(FilterDescriptor* descriptor)
{
    PAGED_CODE();
    if (!descriptor)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = UsbAudio.BuildFilterDescriptor(descriptor);
    if (!NT_SUCCESS(status))
        TraceError("filter descriptor not built 0x%08X", (ULONG)status);
    return status;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::FreeFilterDescriptor(FilterDescriptor* descriptor)
{
    PAGED_CODE();
    if (descriptor)
        UsbAudio.FreeFilterDescriptor(descriptor);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::GetPinModes(ULONG pin, GUID* modes, PULONG count)
{
    if (!count)
        return STATUS_INVALID_PARAMETER;
    IUSBAudioWaveRT* miniport = ReferenceMiniport();
    PPCFILTER_DESCRIPTOR filter = nullptr;
    if (miniport) {
        if (!NT_SUCCESS(miniport->GetDescription(&filter)))
            filter = nullptr;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (!filter || !filter->Pins || pin >= filter->PinCount || filter->PinSize < sizeof(PCPIN_DESCRIPTOR)) {
        *count = 0;
        status = STATUS_INVALID_PARAMETER;
    } else {
        // Pins are PinSize apart: the descriptor's records carry more than the port's part.
        auto* descriptor = reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(filter->Pins) +
                                                                     SIZE_T(pin) * filter->PinSize);
        if (descriptor->KsPinDescriptor.Communication == KSPIN_COMMUNICATION_BRIDGE) {
            *count = 0;
            status = STATUS_NOT_SUPPORTED;
        } else if (modes && *count == 0) {
            *count = 1;
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            if (modes)
                modes[0] = AUDIO_SIGNALPROCESSINGMODE_RAW;
            *count = 1;
        }
    }
    if (miniport)
        miniport->Release();
    return status;
}
