// The Audio Control entities of a USB Audio 1.0 or 2.0 function: one object
// per class-specific Audio Control descriptor (terminals, feature units,
// clock sources and selectors, processing units, and a placeholder for every
// other unit). They answer questions about the signal and clock graph and
// carry out the clock and feature-unit class requests.
//
// Ownership: CUSBAudioCL::ParseEntities builds them into the owner's list
// and the owner's destructor deletes them. Each points into the owner's copy
// of the configuration descriptor, which the validator pass has checked:
// the fixed fields of its kind lie inside bLength. Links (Clock, Source, a
// selector's inputs) are plain pointers into the same list, resolved once by
// Init; a link that names no entity of the right kind counts as naming none.
// Clock-selector chains are resolved at Init with a depth limit, and a pin
// that would close a cycle or go deeper is refused, so the clock operations
// always end.
//
// Locks: none. The entities are built at start and only read afterwards;
//   their requests are synchronous control transfers, serialised by the USB
//   stack alone.
// IRQL: Init, the class requests (GetFrequency, GetRange,
//   IsFrequencySupported, SetFrequency, IsValid, GetSelectedPin, SelectPin,
//   GetConnectors, Request) at PASSIVE_LEVEL; the descriptor questions at any
//   IRQL.
#pragma once

#include <wdm.h>

#include "validate.h"

class CUSBAudioCL;

enum class EntityKind : UCHAR {
    InputTerminal,
    OutputTerminal,
    FeatureUnit,
    ClockSource,
    ClockSelector,
    ProcessingUnit,
    DummyUnit,
};

constexpr ULONG NoEntityId = 0xFFFFFFFF;

class CUSBAudioEntity {
public:
    CUSBAudioEntity(CUSBAudioCL* owner, const UCHAR* descriptor, EntityKind kind);
    virtual ~CUSBAudioEntity() = default;
    CUSBAudioEntity(const CUSBAudioEntity&) = delete;
    CUSBAudioEntity& operator=(const CUSBAudioEntity&) = delete;

    // Resolves the entity's links. Every entity of the list exists before
    // the first Init runs, so forward references resolve.
    virtual NTSTATUS Init() = 0;
    virtual void Dump();
    // bUnitID, bTerminalID or bClockID.
    virtual UCHAR GetId();
    // The class's name format with the ID, e.g. "IT(1)"; STATUS_BUFFER_OVERFLOW
    // when truncated (still terminated).
    virtual NTSTATUS GetName(char* buffer, ULONG size) = 0;
    // The ID of the entity that feeds this one, NoEntityId when none.
    virtual ULONG GetSourceId(LONG index) = 0;

    EntityKind GetKind() const { return Kind; }
    UCHAR GetSubtype() const { return Descriptor[2]; }
    BOOLEAN IsClock() const { return Kind == EntityKind::ClockSource || Kind == EntityKind::ClockSelector; }
    BOOLEAN IsTerminal() const { return Kind == EntityKind::InputTerminal || Kind == EntityKind::OutputTerminal; }

    CUSBAudioEntity* Next;      // the owner's list, descriptor order
    const UCHAR* Descriptor;    // inside the owner's ConfigurationDescriptor
    CUSBAudioCL* Owner;

protected:
    BOOLEAN IsAudio20() const;
    NTSTATUS FormatName(char* buffer, ULONG size, const char* format);
    // The entity a bSourceID names when it can carry a signal: not an output
    // terminal, not a clock entity and not this entity itself.
    CUSBAudioEntity* FindSignalSource(UCHAR id);
    // GET or SET of one control of this entity; see CUSBAudioCL::SendEntityRequest.
    NTSTATUS Send(UCHAR requestType, UCHAR request, UCHAR selector, UCHAR channel, USHORT length, void* data,
                  ULONG* returned = nullptr);

private:
    const EntityKind Kind;
};

// ---------------------------------------------------------------------------
// Clocks (USB Audio 2.0)

class CUSBAudioClockEntity : public CUSBAudioEntity {
public:
    using CUSBAudioEntity::CUSBAudioEntity;
    // Out of line, so the vtable is emitted with the driver's code only.
    ~CUSBAudioClockEntity() override;

    // The current sampling frequency in Hz.
    virtual NTSTATUS GetFrequency(ULONG* rate) = 0;
    // The lowest and highest rate the clock offers inside the window
    // [lowLimit, highLimit]; 0 and 0 when it offers none there. A clock or
    // selector the host cannot set offers only what it runs at.
    virtual NTSTATUS GetRange(ULONG* minimum, ULONG* maximum, ULONG lowLimit, ULONG highLimit) = 0;
    // STATUS_SUCCESS when a subrange holds the rate, else STATUS_NOT_SUPPORTED.
    virtual NTSTATUS IsFrequencySupported(ULONG rate) = 0;
    // Writes only controls the descriptor declares writable; otherwise the
    // current setting is read and the rate accepted only when it gives it.
    virtual NTSTATUS SetFrequency(ULONG rate) = 0;
    virtual BOOLEAN IsValid() = 0;
};

class CUSBAudioClockSource : public CUSBAudioClockEntity {
public:
    CUSBAudioClockSource(CUSBAudioCL* owner, const UCHAR* descriptor)
        : CUSBAudioClockEntity(owner, descriptor, EntityKind::ClockSource)
    {
    }

    NTSTATUS Init() override;
    NTSTATUS GetName(char* buffer, ULONG size) override;
    ULONG GetSourceId(LONG) override { return NoEntityId; }
    NTSTATUS GetFrequency(ULONG* rate) override;
    NTSTATUS GetRange(ULONG* minimum, ULONG* maximum, ULONG lowLimit, ULONG highLimit) override;
    NTSTATUS IsFrequencySupported(ULONG rate) override;
    NTSTATUS SetFrequency(ULONG rate) override;
    BOOLEAN IsValid() override;

private:
    // Whether the host may write the frequency (bmControls bits 1..0 = 11).
    BOOLEAN IsFrequencyWritable() const;
    // The first of count subranges of a RANGE block holding the rate.
    static BOOLEAN FindSubrange(const UCHAR* block, ULONG count, ULONG rate, ULONG* index);
    // The sampling-frequency RANGE reply: *subranges counts the 12-byte
    // {dMIN, dMAX, dRES} entries that fully arrived, from byte 2 of *block
    // (a pool block the caller frees).
    NTSTATUS ReadRanges(UCHAR** block, ULONG* subranges);
};

class CUSBAudioClockSelector : public CUSBAudioClockEntity {
public:
    CUSBAudioClockSelector(CUSBAudioCL* owner, const UCHAR* descriptor);

    NTSTATUS Init() override;
    NTSTATUS GetName(char* buffer, ULONG size) override;
    // baCSourceID[index] for 0 <= index < bNrInPins.
    ULONG GetSourceId(LONG index) override;
    NTSTATUS GetFrequency(ULONG* rate) override;
    NTSTATUS GetRange(ULONG* minimum, ULONG* maximum, ULONG lowLimit, ULONG highLimit) override;
    NTSTATUS IsFrequencySupported(ULONG rate) override;
    NTSTATUS SetFrequency(ULONG rate) override;
    BOOLEAN IsValid() override;

    // The current input pin, 1 to bNrInPins as the device reports it (not
    // checked here). One pin: 1 without a request.
    NTSTATUS GetSelectedPin(UCHAR* pin);
    NTSTATUS SelectPin(UCHAR pin);

    UCHAR GetPinCount() const { return Descriptor[4]; }
    // The clock behind input pin index (0-based), or NULL when the pin names
    // no clock entity or was refused when the chain was resolved.
    CUSBAudioClockEntity* GetPinClock(ULONG index);

    // Whether the host may switch the selector (bmControls bits 1..0 = 11).
    BOOLEAN IsSelectorWritable() const;

    // Selectors behind selectors, at most this deep.
    static constexpr ULONG MaxChainDepth = 8;

private:
    enum class ChainState : UCHAR { Unresolved, Resolving, Resolved };
    // Marks the pins whose clock chain ends in a clock source without a
    // cycle and at most MaxChainDepth selectors deep. TRUE when some pin
    // does; FALSE also when this selector cannot be used from where the walk
    // came (it is on the walk already, or the walk is too deep).
    BOOLEAN ResolveChain(ULONG depth);
    // The clock of the selected pin: NULL for an unreadable pin, a pin
    // outside 1..bNrInPins or one that names no usable clock.
    CUSBAudioClockEntity* SelectedClock(NTSTATUS* status);

    ChainState State;
    UCHAR Height;           // selectors on the longest usable chain from here, this one included; 0: none
    UCHAR UsablePins[32];   // bit per input pin
};

// ---------------------------------------------------------------------------
// Terminals

class CUSBAudioTerminal : public CUSBAudioEntity {
public:
    CUSBAudioTerminal(CUSBAudioCL* owner, const UCHAR* descriptor, EntityKind kind)
        : CUSBAudioEntity(owner, descriptor, kind), Clock(nullptr)
    {
    }
    // Out of line, so the vtable is emitted with the driver's code only.
    ~CUSBAudioTerminal() override;

    // 2.0: bCSourceID; 1.0: NoEntityId.
    virtual ULONG GetClockSourceId();
    // 2.0: bmControls; 1.0: 0.
    virtual USHORT GetControls();
    // Whether the control (2 bits each: copy protect, connector, ...) can be read.
    virtual BOOLEAN HasControl(UCHAR control);
    // 1 when something is plugged into the jack, 0 when not, 0xFFFFFFFF
    // when the connector control cannot be read.
    virtual ULONG GetConnectors();

    USHORT GetTerminalType();
    BOOLEAN IsInputTerminal() const { return GetKind() == EntityKind::InputTerminal; }

    static constexpr UCHAR ConnectorControl = 1;
    static constexpr ULONG ConnectorsUnknown = 0xFFFFFFFF;

    CUSBAudioClockEntity* Clock;    // 2.0: the clock bCSourceID names; NULL in 1.0 and when it names none
    // 2.0: the clock multiplier bCSourceID names, with Clock behind it; NULL when none.
    CUSBAudioEntity* Multiplier = nullptr;
    // Once the device is configured: a multiplier that changes the rate
    // leaves the terminal without a clock.
    NTSTATUS CheckClockMultiplier();

protected:
    // Byte offsets of bCSourceID and bmControls, and the control count.
    virtual ULONG ClockIdOffset() const = 0;
    virtual ULONG ControlsOffset() const = 0;
    virtual UCHAR ControlCount() const = 0;
    NTSTATUS ResolveClock();
};

class CUSBAudioInputTerminal : public CUSBAudioTerminal {
public:
    CUSBAudioInputTerminal(CUSBAudioCL* owner, const UCHAR* descriptor)
        : CUSBAudioTerminal(owner, descriptor, EntityKind::InputTerminal)
    {
    }

    NTSTATUS Init() override;
    NTSTATUS GetName(char* buffer, ULONG size) override;
    ULONG GetSourceId(LONG) override { return NoEntityId; }

protected:
    ULONG ClockIdOffset() const override { return 7; }
    ULONG ControlsOffset() const override { return 14; }
    UCHAR ControlCount() const override { return 6; }
};

class CUSBAudioOutputTerminal : public CUSBAudioTerminal {
public:
    CUSBAudioOutputTerminal(CUSBAudioCL* owner, const UCHAR* descriptor)
        : CUSBAudioTerminal(owner, descriptor, EntityKind::OutputTerminal), Source(nullptr)
    {
    }

    NTSTATUS Init() override;
    NTSTATUS GetName(char* buffer, ULONG size) override;
    // bSourceID, whatever the index; NoEntityId when it names no source.
    ULONG GetSourceId(LONG index) override;

    CUSBAudioEntity* Source;

protected:
    ULONG ClockIdOffset() const override { return 8; }
    ULONG ControlsOffset() const override { return 9; }
    UCHAR ControlCount() const override { return 5; }
};

// ---------------------------------------------------------------------------
// Units

// Control index c is the class's control selector minus one: 0 mute,
// 1 volume, 2 bass, 3 mid, 4 treble, 5 graphic equaliser, 6 automatic gain,
// 7 delay, 8 bass boost, 9 loudness, ...
class CUSBAudioFeatureUnit : public CUSBAudioEntity {
public:
    CUSBAudioFeatureUnit(CUSBAudioCL* owner, const UCHAR* descriptor)
        : CUSBAudioEntity(owner, descriptor, EntityKind::FeatureUnit), Source(nullptr)
    {
    }

    NTSTATUS Init() override;
    NTSTATUS GetName(char* buffer, ULONG size) override;
    ULONG GetSourceId(LONG index) override;

    static constexpr UCHAR MuteControl = 0;
    static constexpr UCHAR VolumeControl = 1;
    static constexpr UCHAR AccessRead = 1;
    static constexpr UCHAR AccessWrite = 2;
    static constexpr UCHAR DirectionGet = 0x80;
    static constexpr UCHAR DirectionSet = 0x00;

    // bmaControls entries, the master channel 0 included.
    ULONG GetChannelCount();
    BOOLEAN HasChannelControl(UCHAR channel, UCHAR control, UCHAR access);
    // Readable on some channel.
    BOOLEAN HasAnyChannelControl(UCHAR control);
    BOOLEAN IsRequestAllowed(UCHAR control, UCHAR request, USHORT length);
    // One class request; direction DirectionGet or DirectionSet. Forbidden
    // combinations and absent controls: STATUS_NOT_SUPPORTED, nothing sent.
    NTSTATUS Request(UCHAR channel, UCHAR control, UCHAR direction, UCHAR request, void* data, USHORT length);

    CUSBAudioEntity* Source;
};

// 1.0 processing units: recognised, not driven; Init fails.
class CUSBAudioProcessingUnit : public CUSBAudioEntity {
public:
    CUSBAudioProcessingUnit(CUSBAudioCL* owner, const UCHAR* descriptor)
        : CUSBAudioEntity(owner, descriptor, EntityKind::ProcessingUnit)
    {
    }

    NTSTATUS Init() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetName(char* buffer, ULONG size) override;
    ULONG GetSourceId(LONG) override { return NoEntityId; }
};

// Every unit the driver does not interpret (mixers, selectors, effect,
// processing and extension units of 2.0, clock multipliers, converters).
class CUSBAudioDummyUnit : public CUSBAudioEntity {
public:
    CUSBAudioDummyUnit(CUSBAudioCL* owner, const UCHAR* descriptor)
        : CUSBAudioEntity(owner, descriptor, EntityKind::DummyUnit)
    {
    }

    NTSTATUS Init() override { return STATUS_SUCCESS; }
    NTSTATUS GetName(char* buffer, ULONG size) override;
    ULONG GetSourceId(LONG) override { return NoEntityId; }
};

// The entity as a clock or a terminal, or NULL when it is not one.
inline CUSBAudioClockEntity* AsClock(CUSBAudioEntity* e)
{
    return e && e->IsClock() ? static_cast<CUSBAudioClockEntity*>(e) : nullptr;
}
inline CUSBAudioTerminal* AsTerminal(CUSBAudioEntity* e)
{
    return e && e->IsTerminal() ? static_cast<CUSBAudioTerminal*>(e) : nullptr;
}
