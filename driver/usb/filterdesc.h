// The kernel-streaming description of the device's WaveRT filter, built from
// its Audio Control entities and Audio Streaming interfaces by
// CUSBAudioCL::BuildDataRanges and CUSBAudioCL::BuildFilterDescriptor
// (usbaudiocl_filter.cpp):
//
//   per direction, one KSDATARANGE_AUDIO for each usable alternate setting,
//     closed by the raw signal-processing-mode attribute list on Windows 8.1
//     and later;
//   one pin per terminal: USB streaming terminals are the sink pins the audio
//     engine streams through, every other terminal a bridge pin of its jack;
//   an ADC and a DAC node, one node per control group of each feature unit
//     and one per other unit;
//   the connections along a capture chain (physical input -> ADC -> units ->
//     capture pin) and a render chain (render pin -> units -> DAC ->
//     physical output), each unit placed behind the entity that feeds it.
//
//   Worked through for IT 1 (streaming) -> FU 2 -> OT 3 (speaker) and
//   IT 4 (microphone) -> FU 5 -> OT 6 (streaming), both units with mute and
//   volume:
//
//     capture: pin 2 (IT 4) -> ADC 0 -> VOLUME 5 -> MUTE 4 -> pin 3 (OT 6)
//     render:  pin 0 (IT 1) -> VOLUME 3 -> MUTE 2 -> DAC 1 -> pin 1 (OT 3)
//
// Ownership: the WaveRT miniport embeds one FilterDescriptor; the adapter
// fills it at the miniport's Init and frees its blocks when the miniport
// goes. Pins, nodes and entities point into the owning CUSBAudioCL, which
// outlives the miniport. The static tables live as long as the driver.
//
// Locks: none. The record is built once at PASSIVE_LEVEL and only read
//   afterwards (port class driver, data-range intersection, property
//   handlers), from any thread.
#pragma once

#include <portcls.h>

#include "entities.h"

// The data ranges of one direction. Ranges is one pool block of
// N x (8 + 88) bytes for N alternate settings: N pointers, then N range
// slots; pointer i points at slot i unless it is the attribute list that
// follows the last range. Count includes that list. Empty: {0, NULL}.
struct DataRangeList {
    ULONG Count;
    PKSDATARANGE* Ranges;
};

// The driver's part of every pin and node, behind the platform descriptor.
// Link is the entry's place in the capture or render chain while the
// descriptor is built; nothing walks it afterwards.
struct FilterElement {
    CUSBAudioEntity* Entity;    // the terminal of a pin, the unit of a node; NULL for the ADC and DAC
    ULONG Id;                   // index in Pins or Nodes
    BYTE IsPin;
    LIST_ENTRY Link;
};

struct FilterPin : PCPIN_DESCRIPTOR, FilterElement {
};

struct FilterNode : PCNODE_DESCRIPTOR, FilterElement {
};

// The port steps by PinSize and NodeSize from each platform descriptor.
static_assert(sizeof(FilterPin) == sizeof(PCPIN_DESCRIPTOR) + sizeof(FilterElement));
static_assert(sizeof(FilterNode) == sizeof(PCNODE_DESCRIPTOR) + sizeof(FilterElement));

// Filter is what the miniport's GetDescription returns; the range lists
// back its streaming pins' DataRanges.
struct FilterDescriptor {
    PCFILTER_DESCRIPTOR Filter;
    DataRangeList CaptureRanges;
    DataRangeList RenderRanges;
};

inline FilterPin* GetFilterPin(const FilterDescriptor* d, ULONG id)
{
    return d && d->Filter.Pins && id < d->Filter.PinCount
               ? static_cast<FilterPin*>(const_cast<PCPIN_DESCRIPTOR*>(d->Filter.Pins)) + id
               : nullptr;
}
inline FilterNode* GetFilterNode(const FilterDescriptor* d, ULONG id)
{
    return d && d->Filter.Nodes && id < d->Filter.NodeCount
               ? static_cast<FilterNode*>(const_cast<PCNODE_DESCRIPTOR*>(d->Filter.Nodes)) + id
               : nullptr;
}

// ---------------------------------------------------------------------------
// Static tables shared by every descriptor

// Count 1: the raw signal-processing mode.
extern KSATTRIBUTE_LIST DataRangeAttributeList;
// The analog range of every bridge pin, and its one-entry pointer array.
extern KSDATARANGE BridgeDataRange;
extern PKSDATARANGE BridgeDataRanges[1];
// Component ID and jack descriptions on the filter; mute and volume on the
// feature-unit nodes.
extern const PCAUTOMATION_TABLE FilterAutomationTable;
extern const PCAUTOMATION_TABLE MuteNodeAutomationTable;
extern const PCAUTOMATION_TABLE VolumeNodeAutomationTable;

// The KS name of a GUID for detail traces; "Unknown" for NULL and for GUIDs
// it does not list.
const char* GetKsGuidName(const GUID* guid);

// ---------------------------------------------------------------------------
// Entity iterators

// Walks the owner's entity list from its first entity and returns the
// entities Accept takes, in descriptor order. Built on the stack.
class CUSBAudioEntityFilter {
public:
    CUSBAudioEntityFilter(CUSBAudioEntity* first, BOOLEAN audio20) : Current(first), Audio20(audio20) {}

    // The next accepted entity, NULL at the end of the list.
    virtual CUSBAudioEntity* Next();
    virtual BOOLEAN Accept(CUSBAudioEntity* entity) = 0;

protected:
    ~CUSBAudioEntityFilter() = default;

    CUSBAudioEntity* Current;
    BOOLEAN Audio20;
};

// Input and output terminals: the pins.
class CUSBAudioTerminalFilter final : public CUSBAudioEntityFilter {
public:
    using CUSBAudioEntityFilter::CUSBAudioEntityFilter;
    BOOLEAN Accept(CUSBAudioEntity* entity) override;
};

// Every unit on the signal path: not a terminal and, on a USB Audio 2.0
// device, not a clock source, selector or multiplier.
class CUSBAudioUnitFilter final : public CUSBAudioEntityFilter {
public:
    using CUSBAudioEntityFilter::CUSBAudioEntityFilter;
    BOOLEAN Accept(CUSBAudioEntity* entity) override;
};

// ---------------------------------------------------------------------------
// Property handlers the automation tables name. They belong to the WaveRT
// miniport (wavert_properties.cpp): the port calls them at PASSIVE_LEVEL
// with the miniport as MajorTarget.

// KSPROPERTY_GENERAL_COMPONENTID: the driver's KSCOMPONENTID, exactly 72 bytes.
NTSTATUS ComponentIdHandler(PPCPROPERTY_REQUEST request);
// KSPROPSETID_Jack on the filter's pins.
NTSTATUS JackPropertyHandler(PPCPROPERTY_REQUEST request);
// KSPROPERTY_AUDIO_MUTE and KSPROPERTY_AUDIO_VOLUMELEVEL on feature-unit nodes.
NTSTATUS AudioPropertyHandler(PPCPROPERTY_REQUEST request);

// The value-size rule of every handler: ValueSize 0 is a size query
// (STATUS_BUFFER_OVERFLOW with ValueSize = need); otherwise the value
// buffer must be exactly need bytes and the instance at least minInstance.
// Every refusal leaves ValueSize 0.
NTSTATUS CheckPropertyValueSize(PPCPROPERTY_REQUEST request, ULONG need, ULONG minInstance);
// A basic-support reply: the access flags alone for a 4-byte buffer, a
// KSPROPERTY_DESCRIPTION (type 0xFFFF: no value type) from 40 bytes on.
NTSTATUS FillBasicSupport(PPCPROPERTY_REQUEST request, ULONG access, ULONG type);
constexpr ULONG NoPropertyType = 0xFFFF;
