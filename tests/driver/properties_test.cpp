// Volume, mute and jack properties of the WaveRT filter, end to end: the
// driver image on a simulated device, the requests sent from the simulated
// audio engine's process through the port class driver to the miniport's
// handlers and on to the adapter, the answers checked against the device's
// own state (its feature-unit channels, its connectors, its request count).
// Requests the port would never build (no value buffer, no instance, a node
// the port does not know) go straight to the adapter's slots, with value
// buffers of exactly the stated size, so a write past one shows under ASan.
#include <cstring>
#include <limits>
#include <vector>

#include "engine_fixture.h"
#include "portcls/portclsmgr.h"
#include "sim/audioengine.h"
#include "usb/filterdesc.h"

namespace {

using namespace enginetest;

// The three verbs a request can carry here. A DirectRequest puts all of them together into its
// item's flags, and a basic-support reply for volume or mute must name the same three.
constexpr ULONG Get = KSPROPERTY_TYPE_GET;
constexpr ULONG Set = KSPROPERTY_TYPE_SET;
constexpr ULONG Basic = KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG Volume = KSPROPERTY_AUDIO_VOLUMELEVEL;
constexpr ULONG Mute = KSPROPERTY_AUDIO_MUTE;
constexpr ULONG Jack1 = KSPROPERTY_JACK_DESCRIPTION;
constexpr ULONG Jack2 = KSPROPERTY_JACK_DESCRIPTION2;
// Serves in both directions: as a level to set it must end at the device's lowest step, and as a
// level read it is what the device's own minus infinity must turn into.
constexpr LONG MinusInfinity = std::numeric_limits<LONG>::min();
// The device counts in 1/256 dB, so one of its units is 256 of these: -10 dB is -655360 as a KS
// level and -2560 on the device.
constexpr LONG Db = 65536;  // KS levels are 1/65536 dB

// Every profile here: render IT 1 -> FU 2 -> OT 3, capture IT 4 -> FU 5 -> OT 6.
constexpr UCHAR RenderStreamingTerminal = 1;
// These are the entity ids of the device's descriptors, not filter node or pin numbers. NodeOf and
// PinOf translate them, and the fault matches below put them into the high byte of wIndex.
constexpr UCHAR RenderUnit = 2;
constexpr UCHAR OutputJackTerminal = 3;
constexpr UCHAR InputJackTerminal = 4;
constexpr UCHAR CaptureUnit = 5;

// What came back from one request through the engine. Bytes is the caller's whole buffer, not cut
// to Returned, so a test can also check that the part behind the reply still holds its fill.
struct Reply {
    // Starts as a failure, so a Reply that no request has filled in cannot pass for a success.
    NTSTATUS Status = STATUS_UNSUCCESSFUL;
    ULONG Returned = 0;
    std::vector<uint8_t> Bytes;

    // Reads a structure out of the reply at a byte offset. The bytes are copied, so the offset
    // needs no alignment, but T must be a plain structure.
    template <class T>
    T As(size_t offset = 0) const
    {
        T value{};
        // A structure that would run past the buffer is not read at all and comes back zeroed:
        // with 40 bytes, a 16-byte header at offset 40 gives zeros. Returned is not consulted, so
        // check the status and the size first.
        if (offset + sizeof(T) <= Bytes.size())
            memcpy(&value, Bytes.data() + offset, sizeof(T));
        return value;
    }
};

// A request straight to the adapter, as the miniport's handler passes it on.
struct DirectRequest {
    // R keeps the address of Item and of the two vectors' storage, so a DirectRequest has to stay
    // where it was built. A copy would still point into the original.
    PCPROPERTY_ITEM Item{};
    PCPROPERTY_REQUEST R{};
    std::vector<uint8_t> Instance;
    std::vector<uint8_t> Value;

    // Builds a well-formed request; tests then spoil single fields of R. The value is allocated at
    // exactly valueSize and filled with 0xCC, so a write inside it shows as a changed byte and one
    // past it lands outside the allocation.
    DirectRequest(const GUID* set, ULONG id, ULONG verb, ULONG node, std::vector<uint8_t> instance, ULONG valueSize)
        : Instance(std::move(instance)), Value(valueSize, 0xCC)
    {
        Item.Set = set;
        Item.Id = id;
        // The item permits all three verbs, so when a verb is refused it is the code under test
        // that decided it, not these flags.
        Item.Flags = Get | Set | Basic;
        R.PropertyItem = &Item;
        // Jack requests pass MAXULONG here, as they name a pin in the instance data and no node.
        R.Node = node;
        R.Verb = verb;
        R.InstanceSize = ULONG(Instance.size());
        // An empty vector's data() may or may not be null, so null is set explicitly. The same
        // holds for the value below.
        R.Instance = Instance.empty() ? nullptr : Instance.data();
        R.ValueSize = valueSize;
        R.Value = Value.empty() ? nullptr : Value.data();
    }
};

// The four bytes of a number as they lie in memory, used as instance data: the channel of an audio
// request or the pin id of a jack request.
std::vector<uint8_t> Word(ULONG value)
{
    std::vector<uint8_t> bytes(sizeof(value));
    memcpy(bytes.data(), &value, sizeof(value));
    return bytes;
}

// Starts a profile, opens its filter as the audio engine does and keeps a table of the filter's
// nodes and pins. Tests name a unit or terminal, look up its number in the table and send the
// request with Node or Jack. The helpers rely on StartWithEngine having run, and numbers looked up
// before a Restart belong to the old filter.
class PropertiesTest : public EngineTest {
protected:
    // The engine goes first because it has a filter open on the machine that the base fixture then
    // takes down. Restart calls this too, in the middle of a test.
    void TearDown() override
    {
        Engine.reset();
        EngineTest::TearDown();
    }

    // The device started, the engine's filter open on its render interface
    // and the filter's nodes and pins read from the adapter's descriptor.
    void StartWithEngine(const char* profile)
    {
        // A fatal assertion inside a helper returns from that helper alone. The macro is what
        // stops this function too, before it uses a device that did not start.
        ASSERT_NO_FATAL_FAILURE(Start(profile));
        std::vector<std::u16string> links = sim::AudioEngine::FindInterfaces(false);
        // One device must offer exactly one such interface. This also guards links[0] below, and
        // would show an interface left behind by the device before a Restart.
        ASSERT_EQ(1u, links.size());
        Engine = std::make_unique<sim::AudioEngine>();
        ASSERT_EQ(STATUS_SUCCESS, Engine->OpenFilter(links[0]));

        FilterDescriptor f = {};
        ASSERT_EQ(STATUS_SUCCESS, Adapter()->GetFilterDescriptor(&f));
        // Restart runs this again on the same fixture object, so the previous filter's entries
        // have to go or the new numbers would be shifted.
        Nodes.clear();
        Pins.clear();
        for (ULONG i = 0; i < f.Filter.NodeCount; ++i) {
            // The cast comes before the index, so the walk advances by the size of FilterNode, the
            // type that carries the entity pointer.
            const FilterNode& n = static_cast<const FilterNode*>(f.Filter.Nodes)[i];
            // The position in the vector is the node number that requests use, so nodes without a
            // type or an entity are entered too, as GUID_NULL or unit 0. That is how the ADC node
            // is later found under unit 0.
            Nodes.push_back({n.Type ? *n.Type : GUID_NULL, n.Entity ? n.Entity->GetId() : UCHAR(0)});
        }
        for (ULONG i = 0; i < f.Filter.PinCount; ++i) {
            const FilterPin& p = static_cast<const FilterPin*>(f.Filter.Pins)[i];
            // Pins follow the same rule: the index is the pin id, and a pin without an entity
            // holds 0 so that the ones after it keep their numbers.
            Pins.push_back(p.Entity ? p.Entity->GetId() : UCHAR(0));
        }
        // Safe to give back only now: the loops copied the type GUIDs and the ids by value, and
        // nothing kept points into the descriptor.
        Adapter()->FreeFilterDescriptor(&f);
    }

    // Another device: the machine starts afresh.
    void Restart(const char* profile)
    {
        // SetUp and TearDown are called by hand, so one test can go through several profiles.
        // Faults, levels and node numbers of the earlier device must not be relied on afterwards;
        // the tests look their nodes up again.
        TearDown();
        SetUp();
        StartWithEngine(profile);
    }

    // Both the unit and the type have to match, because a feature unit appears as two nodes, one
    // for mute and one for volume. The first match wins.
    ULONG NodeOf(UCHAR unit, const GUID& type)
    {
        for (ULONG i = 0; i < Nodes.size(); ++i)
            if (Nodes[i].Unit == unit && IsEqualGUID(Nodes[i].Type, type))
                return i;
        // The function returns a value, so a fatal assertion cannot be used here. The failure is
        // recorded and MAXULONG returned, a number the filter refuses as a node, so a test that
        // runs on reaches no wrong unit.
        ADD_FAILURE() << "no node of unit " << int(unit);
        return MAXULONG;
    }
    ULONG VolumeNode(UCHAR unit) { return NodeOf(unit, KSNODETYPE_VOLUME); }
    ULONG MuteNode(UCHAR unit) { return NodeOf(unit, KSNODETYPE_MUTE); }
    ULONG PinOf(UCHAR terminal)
    {
        // The index of the first pin that carries the terminal is the pin id. A terminal without a
        // pin is recorded as a failure and gives MAXULONG, which is refused as a pin.
        for (ULONG i = 0; i < Pins.size(); ++i)
            if (Pins[i] == terminal)
                return i;
        ADD_FAILURE() << "no pin of terminal " << int(terminal);
        return MAXULONG;
    }

    // A node request from the engine's process: KSNODEPROPERTY_AUDIO_CHANNEL
    // (inLen cuts it), a value buffer of size bytes (value: what a SET sends).
    Reply Node(ULONG node, ULONG id, ULONG verb, LONG channel, ULONG size, const void* value = nullptr,
               ULONG inLen = sizeof(KSNODEPROPERTY_AUDIO_CHANNEL))
    {
        KSNODEPROPERTY_AUDIO_CHANNEL p{};
        p.NodeProperty.Property.Set = KSPROPSETID_Audio;
        p.NodeProperty.Property.Id = id;
        // The topology flag says that the request addresses a node, whose number follows the
        // property in the structure. Jack leaves it out, since its target is a pin.
        p.NodeProperty.Property.Flags = verb | KSPROPERTY_TYPE_TOPOLOGY;
        p.NodeProperty.NodeId = node;
        p.Channel = channel;
        Reply r;
        // The buffer is filled for a get as well, so bytes that no one wrote can be told from
        // zeros that were answered.
        r.Bytes.assign(size, 0xCC);
        // The caller's value must have at least size bytes. The set helpers pass a variable with
        // its own sizeof, and the table of bad requests a vector of the row's size.
        if (value && size)
            memcpy(r.Bytes.data(), value, size);
        // With size 0 a null buffer is sent, which makes the request a size query. inLen shortens
        // the request structure alone; the value buffer keeps its size.
        r.Status = Engine->FilterProperty(&p, inLen, size ? r.Bytes.data() : nullptr, size, &r.Returned);
        return r;
    }
    NTSTATUS SetLevel(ULONG node, LONG channel, LONG level)
    {
        return Node(node, Volume, Set, channel, sizeof(level), &level).Status;
    }
    NTSTATUS GetLevel(ULONG node, LONG channel, LONG* level)
    {
        // The level is written even when the request fails, and then holds whatever the buffer
        // held, so callers assert the status before they look at it.
        Reply r = Node(node, Volume, Get, channel, sizeof(LONG));
        *level = r.As<LONG>();
        return r.Status;
    }
    NTSTATUS SetMute(ULONG node, LONG channel, ULONG mute)
    {
        // The mute state travels as a 32-bit value, so the buffer is four bytes although the
        // device keeps a single flag.
        return Node(node, Mute, Set, channel, sizeof(mute), &mute).Status;
    }
    NTSTATUS GetMute(ULONG node, LONG channel, ULONG* mute)
    {
        Reply r = Node(node, Mute, Get, channel, sizeof(ULONG));
        *mute = r.As<ULONG>();
        return r.Status;
    }

    // A jack request from the engine's process: KSP_PIN (inLen cuts it).
    Reply Jack(ULONG pin, ULONG id, ULONG verb, ULONG size, ULONG inLen = sizeof(KSP_PIN))
    {
        // The pin id takes the place of the node number and channel. There is no value parameter:
        // a jack set sends the 0xCC fill, which is enough for a verb that must be refused.
        KSP_PIN p{};
        p.Property.Set = KSPROPSETID_Jack;
        p.Property.Id = id;
        p.Property.Flags = verb;
        p.PinId = pin;
        Reply r;
        r.Bytes.assign(size, 0xCC);
        r.Status = Engine->FilterProperty(&p, inLen, size ? r.Bytes.data() : nullptr, size, &r.Returned);
        return r;
    }

    // Type and unit are copied out of the descriptor, so an entry stays readable after the
    // descriptor has been freed.
    struct NodeInfo {
        GUID Type;
        UCHAR Unit;
    };
    // Replaced by each StartWithEngine and dropped in TearDown; the request helpers use it without
    // a null check.
    std::unique_ptr<sim::AudioEngine> Engine;
    std::vector<NodeInfo> Nodes;
    std::vector<UCHAR> Pins;    // the terminal of each pin
};

// The Fenlow filter as usb/filterdesc.h draws it: the ids the engine addresses.
TEST_F(PropertiesTest, FenlowFilterHasTheNodesAndPinsOfItsTopology)
{
    // The other tests look their numbers up, so this is where the numbers themselves are fixed.
    // Within each unit mute comes before volume: 2 and 3 for render, 4 and 5 for capture. A
    // changed order in the filter shows here first.
    ASSERT_NO_FATAL_FAILURE(StartWithEngine("fenlow-0c91"));
    EXPECT_EQ(2u, MuteNode(RenderUnit));
    EXPECT_EQ(3u, VolumeNode(RenderUnit));
    EXPECT_EQ(4u, MuteNode(CaptureUnit));
    EXPECT_EQ(5u, VolumeNode(CaptureUnit));
    EXPECT_EQ(1u, PinOf(OutputJackTerminal));
    EXPECT_EQ(2u, PinOf(InputJackTerminal));
}

// KS channel c is USB channel c + 1; the master channel's volume is never
// touched. Levels are put on the device's grid (halves away from zero) and
// into its range before they are sent.
TEST_F(PropertiesTest, VolumePerChannelOnClassOneAndTwoDevices)
{
    // Level and Read are KS levels, Usb is the device's own value. Where Level lies on the grid
    // and in range, Read equals it, and in each row Read is Usb times 256.
    struct Row {
        const char* Profile;
        UCHAR Unit;
        LONG Channel;
        LONG Level;     // set
        SHORT Usb;      // what the device then holds on channel + 1
        LONG Read;      // what a get answers
    };
    // The level is divided by the step and rounded, then multiplied back. On the 0.5 dB grid
    // -104858 / 32768 is -3.2, so -3 steps: -98304, or -384 for the device. On the 1 dB grid the
    // same level is -1.6, so -2 steps: -131072, or -512. MAXLONG is there because adding half a
    // step to it before clamping would overflow.
    const Row rows[] = {
        // -96 to 0 dB in steps of 0.5 dB (USB 128, KS 32768).
        {"fenlow-0c91", RenderUnit, 0, -10 * Db, -2560, -10 * Db},
        {"fenlow-0c91", RenderUnit, 1, -104858, -384, -98304},          // -1.6 dB -> -1.5 dB
        {"fenlow-0c91", RenderUnit, 1, MinusInfinity, -24576, -96 * Db}, // the lowest level
        {"fenlow-0c91", RenderUnit, 0, MAXLONG, 0, 0},                  // clamped, no overflow
        {"fenlow-0c91", RenderUnit, 0, -16384, -128, -32768},            // half a step: away from zero
        {"fenlow-0c91", RenderUnit, 0, -16383, 0, 0},                    // under half: towards zero
        {"fenlow-0c91", CaptureUnit, 1, -50 * Db, -12800, -50 * Db},
        // 1.0: -60 to 0 dB in steps of 1 dB (USB 256, KS 65536).
        {"generic-uac1-fs", RenderUnit, 0, -104858, -512, -2 * Db},     // -1.6 dB -> -2 dB
        {"generic-uac1-fs", RenderUnit, 1, MinusInfinity, -15360, -60 * Db},
        {"generic-uac1-fs", RenderUnit, 1, -32768, -256, -Db},
        {"generic-uac1-fs", RenderUnit, 0, MinusInfinity + 1, -15360, -60 * Db},
        // 2.0: -127 to 0 dB in steps of 1 dB.
        {"generic-uac2-hs", RenderUnit, 1, -100 * Db, -25600, -100 * Db},
        {"generic-uac2-hs", RenderUnit, 0, -5 * Db, -1280, -5 * Db},
    };
    // Empty at first, so the first row starts a device. Rows of one profile stand together and
    // share that device, which saves a restart for each row.
    std::string profile;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.Profile << " unit " << int(row.Unit) << " channel " << row.Channel
                                        << " level " << row.Level);
        if (profile != row.Profile) {
            profile = row.Profile;
            ASSERT_NO_FATAL_FAILURE(Restart(row.Profile));
        }
        // Taken before the set and compared after it, so a write to the master's volume is noticed
        // whatever value it had at the start.
        std::optional<int16_t> master = Device->Volume(row.Unit, 0);
        ULONG node = VolumeNode(row.Unit);
        ASSERT_EQ(STATUS_SUCCESS, SetLevel(node, row.Channel, row.Level));
        // KS channel 0 is looked up as USB channel 1. The device answers with an optional, so a
        // channel it does not have fails the comparison instead of passing as 0.
        EXPECT_EQ(std::optional<int16_t>(row.Usb), Device->Volume(row.Unit, UCHAR(row.Channel + 1)));
        EXPECT_EQ(master, Device->Volume(row.Unit, 0));
        LONG level = 0;
        // The get takes the way back from the device's value: -384 times 256 gives -98304, the
        // rounded level and not the -104858 that was set.
        ASSERT_EQ(STATUS_SUCCESS, GetLevel(node, row.Channel, &level));
        EXPECT_EQ(row.Read, level);
    }
}

// The device keeps one mute per unit: every channel, the master -1
// included, reads and sets it.
TEST_F(PropertiesTest, MuteOfEveryChannelIsTheMasterChannels)
{
    // SetChannel and GetChannel differ in each row, so a mute that was kept per channel would be
    // caught by reading it through another one.
    struct Row {
        const char* Profile;
        UCHAR Unit;
        LONG SetChannel;
        ULONG Value;
        LONG GetChannel;
        bool DeviceMuted;
    };
    // Rows of one profile build on each other: the second can only show an unmute because the
    // first has muted the unit. In the third, 0x100 has a zero low byte, so cutting the value to a
    // byte before testing it would unmute.
    const Row rows[] = {
        {"fenlow-0c91", RenderUnit, 1, 1, 0, true},
        {"fenlow-0c91", RenderUnit, -1, 0, 1, false},
        {"fenlow-0c91", RenderUnit, 0, 0x100, -1, true},     // any non-zero value mutes and reads as 1
        {"fenlow-0c91", CaptureUnit, 1, 1, -1, true},
        {"generic-uac1-fs", RenderUnit, 1, 1, 0, true},
        {"generic-uac1-fs", CaptureUnit, -1, 1, 1, true},    // a unit with the master's controls only
        {"generic-uac1-fs", CaptureUnit, 0, 0, -1, false},
    };
    std::string profile;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.Profile << " unit " << int(row.Unit) << " set channel "
                                        << row.SetChannel << " value " << row.Value);
        if (profile != row.Profile) {
            profile = row.Profile;
            ASSERT_NO_FATAL_FAILURE(Restart(row.Profile));
        }
        ULONG node = MuteNode(row.Unit);
        ASSERT_EQ(STATUS_SUCCESS, SetMute(node, row.SetChannel, row.Value));
        EXPECT_EQ(std::optional<bool>(row.DeviceMuted), Device->Mute(row.Unit, 0));
        // The write has to land on the master, USB channel 0, even when KS channel 0 or 1 was
        // named. USB channel 1 must stay untouched.
        EXPECT_EQ(std::optional<bool>(false), Device->Mute(row.Unit, 1));
        ULONG mute = 0xCCCC;
        ASSERT_EQ(STATUS_SUCCESS, GetMute(node, row.GetChannel, &mute));
        EXPECT_EQ(row.DeviceMuted ? 1u : 0u, mute);
    }
}

// Basic support answers as much as the buffer holds: the access flags, the
// description, then one stepped range per logical channel.
TEST_F(PropertiesTest, BasicSupportReportsTheDevicesRanges)
{
    struct Range {
        ULONG Step;
        LONG Minimum;
        LONG Maximum;
    };
    // Size is the caller's buffer, Returned what must come back, and DescriptionSize the size of
    // the full reply, which is stated even when the ranges were left out.
    struct Row {
        const char* Profile;
        UCHAR Unit;
        ULONG Id;
        ULONG Size;
        NTSTATUS Status;
        ULONG Returned;
        ULONG DescriptionSize;  // 0: not in the reply
        ULONG Type;
        ULONG Channels;         // stepped ranges in the reply
        Range Each;
    };
    // A full reply is a 40-byte description, a 16-byte members header and 16 bytes for each
    // channel: 40 + 16 + 2 * 16 = 88 for two channels, 40 + 16 + 6 * 16 = 152 for six. Four bytes
    // get the access flags and 40 to 87 the description alone, as a range list is not cut in the
    // middle. Three bytes cannot hold even the flags.
    const Row rows[] = {
        {"fenlow-0c91", RenderUnit, Volume, 3, STATUS_BUFFER_TOO_SMALL, 0, 0, 0, 0, {}},
        {"fenlow-0c91", RenderUnit, Volume, 4, STATUS_SUCCESS, 4, 0, 0, 0, {}},
        {"fenlow-0c91", RenderUnit, Volume, 40, STATUS_SUCCESS, 40, 88, VT_I4, 0, {}},
        {"fenlow-0c91", RenderUnit, Volume, 87, STATUS_SUCCESS, 40, 88, VT_I4, 0, {}},
        {"fenlow-0c91", RenderUnit, Volume, 88, STATUS_SUCCESS, 88, 88, VT_I4, 2, {32768, -96 * Db, 0}},
        {"fenlow-0c91", RenderUnit, Volume, 200, STATUS_SUCCESS, 88, 88, VT_I4, 2, {32768, -96 * Db, 0}},
        {"fenlow-0c91", RenderUnit, Mute, 88, STATUS_SUCCESS, 88, 88, VT_BOOL, 2, {1, 0, 1}},
        {"fenlow-0c92", CaptureUnit, Volume, 152, STATUS_SUCCESS, 152, 152, VT_I4, 6, {32768, -96 * Db, 0}},
        {"fenlow-0c92", CaptureUnit, Mute, 40, STATUS_SUCCESS, 40, 152, VT_BOOL, 0, {}},
        {"generic-uac1-fs", RenderUnit, Volume, 88, STATUS_SUCCESS, 88, 88, VT_I4, 2, {65536, -60 * Db, 0}},
        {"generic-uac2-hs", RenderUnit, Volume, 88, STATUS_SUCCESS, 88, 88, VT_I4, 2, {65536, -127 * Db, 0}},
    };
    std::string profile;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.Profile << " unit " << int(row.Unit) << " property " << row.Id
                                        << " size " << row.Size);
        if (profile != row.Profile) {
            profile = row.Profile;
            ASSERT_NO_FATAL_FAILURE(Restart(row.Profile));
        }
        ULONG node = row.Id == Volume ? VolumeNode(row.Unit) : MuteNode(row.Unit);
        // The check below compares two truth values, so it works both ways: a mute or a shortened
        // reply must send nothing, and a volume reply with ranges must have asked the device for
        // them.
        uint64_t requests = Device->RequestCount();
        Reply r = Node(node, row.Id, Basic, 0, row.Size);
        ASSERT_EQ(row.Status, r.Status);
        EXPECT_EQ(row.Returned, r.Returned);
        if (!NT_SUCCESS(r.Status))
            continue;
        // The access flags are the first four bytes in the short and the long form alike, so one
        // read serves all sizes that succeed.
        EXPECT_EQ(Get | Set | Basic, r.As<ULONG>());
        // Mute ranges are the driver's own: nothing is asked of the device.
        EXPECT_EQ(row.Id == Mute || row.Channels == 0, Device->RequestCount() == requests);
        if (!row.DescriptionSize)
            continue;
        auto d = r.As<KSPROPERTY_DESCRIPTION>();
        // With a 40-byte buffer this still says 88 or 152, which tells the caller how large a
        // buffer to bring for the ranges.
        EXPECT_EQ(row.DescriptionSize, d.DescriptionSize);
        EXPECT_TRUE(IsEqualGUID(KSPROPTYPESETID_General, d.PropTypeSet.Set));
        EXPECT_EQ(row.Type, d.PropTypeSet.Id);
        EXPECT_EQ(0u, d.PropTypeSet.Flags);
        EXPECT_EQ(1u, d.MembersListCount);
        EXPECT_EQ(0u, d.Reserved);
        // No ranges are expected, so the reply ended after the description and the bytes behind it
        // are not a header.
        if (!row.Channels)
            continue;
        auto m = r.As<KSPROPERTY_MEMBERSHEADER>(sizeof(KSPROPERTY_DESCRIPTION));
        EXPECT_EQ(ULONG(KSPROPERTY_MEMBER_STEPPEDRANGES), m.MembersFlags);
        // The size of one stepped range, not of the whole list; the count beside it says how many
        // follow.
        EXPECT_EQ(16u, m.MembersSize);
        EXPECT_EQ(row.Channels, m.MembersCount);
        EXPECT_EQ(ULONG(KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL), m.Flags);
        for (ULONG i = 0; i < row.Channels; ++i) {
            // Ranges start after the description and the header, at 40 + 16 = 56. Channel 0 lies
            // at 56 and channel 1 at 72, which ends at 88, the size of the two-channel reply.
            auto s = r.As<KSPROPERTY_STEPPING_LONG>(56 + 16 * i);
            EXPECT_EQ(row.Each.Step, s.SteppingDelta) << i;
            EXPECT_EQ(0u, s.Reserved) << i;
            EXPECT_EQ(row.Each.Minimum, s.Bounds.SignedMinimum) << i;
            EXPECT_EQ(row.Each.Maximum, s.Bounds.SignedMaximum) << i;
        }
        // Nothing beyond the reply reaches the caller's buffer.
        for (size_t i = r.Returned; i < r.Bytes.size(); ++i)
            ASSERT_EQ(0xCC, r.Bytes[i]) << i;
    }
}

// What the device reports passes through: its minus infinity, and the
// failure of a range request (which stops a get before anything else is
// asked).
TEST_F(PropertiesTest, DeviceValuesAndFailuresPassThrough)
{
    ASSERT_NO_FATAL_FAILURE(StartWithEngine("fenlow-0c91"));
    ULONG node = VolumeNode(RenderUnit);
    sim::usb::RequestFault silence;
    // The match picks the read of the current volume: the high byte of wValue is the control, the
    // low byte USB channel 1, which is KS channel 0, and wIndex carries unit 2 in its high byte.
    silence.match = {.bmRequestType = 0xA1, .bRequest = 0x01, .wValue = 0x0201, .wIndex = RenderUnit << 8};
    silence.action = sim::usb::FaultAction::ReplaceReply;
    // Little-endian 0x8000, or -32768, the device's code for minus infinity. Scaled like an
    // ordinary level it would read as -128 dB (-8388608), so it has to be recognised before the
    // multiplication.
    silence.reply = {0x00, 0x80};
    Device->AddFault(silence);
    LONG level = 0;
    ASSERT_EQ(STATUS_SUCCESS, GetLevel(node, 0, &level));
    EXPECT_EQ(MinusInfinity, level);
    EXPECT_TRUE(trace::Contains("off the range"));

    ASSERT_NO_FATAL_FAILURE(Restart("generic-uac1-fs"));
    // The restart brought a new filter, so the node number is looked up again. The fault set on
    // the first device went with it.
    node = VolumeNode(RenderUnit);
    sim::usb::RequestFault stallMax;
    // Here the low byte of wValue is 2: USB channel 2, reached through KS channel 1. Channel 0 is
    // not hit by this fault.
    stallMax.match = {.bmRequestType = 0xA1, .bRequest = 0x83, .wValue = 0x0202};
    Device->AddFault(stallMax);
    // Counted after the restart and after the fault is set, so the difference below holds the
    // requests of this one get and none from the start of the device.
    uint64_t requests = Device->RequestCount();
    Reply r = Node(node, Volume, Get, 1, sizeof(LONG));
    EXPECT_FALSE(NT_SUCCESS(r.Status));
    EXPECT_EQ(0u, r.Returned);
    EXPECT_EQ(2u, Device->RequestCount() - requests) << "GET_MIN, then the failing GET_MAX; no GET_CUR";

    // A basic-support reply stops at the first range that fails: channel 1's.
    Device->AddFault(stallMax);
    // Channel 0's range can still be read, yet nothing of it may come back: a reply with ranges is
    // all or nothing, with a failing status and zero bytes.
    r = Node(node, Volume, Basic, 0, 88);
    EXPECT_FALSE(NT_SUCCESS(r.Status));
    EXPECT_EQ(0u, r.Returned);
}

TEST_F(PropertiesTest, JackDescriptionsOfTheBridgePins)
{
    // Unplugged is what the simulated connector is set to, Connected and Capabilities what the
    // driver must answer. They part ways where the driver has no means to read the connector.
    struct Row {
        const char* Profile;
        UCHAR Terminal;
        bool Unplugged;         // the device's connector reports no channels
        ULONG Connected;
        ULONG Capabilities;
    };
    const Row rows[] = {
        {"fenlow-0c91", OutputJackTerminal, false, 1, JACKDESC2_PRESENCE_DETECT_CAPABILITY},
        {"fenlow-0c91", InputJackTerminal, false, 1, JACKDESC2_PRESENCE_DETECT_CAPABILITY},
        {"fenlow-0c91", OutputJackTerminal, true, 0, JACKDESC2_PRESENCE_DETECT_CAPABILITY},
        // A class device with readable connectors.
        {"quirk-20b1-0002", OutputJackTerminal, false, 1, JACKDESC2_PRESENCE_DETECT_CAPABILITY},
        {"quirk-20b1-0002", InputJackTerminal, true, 0, JACKDESC2_PRESENCE_DETECT_CAPABILITY},
        // 1.0 terminals cannot tell: connected, no presence detection.
        {"generic-uac1-fs", OutputJackTerminal, false, 1, 0},
        {"generic-uac1-fs", InputJackTerminal, false, 1, 0},
    };
    std::string profile;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.Profile << " terminal " << int(row.Terminal)
                                        << (row.Unplugged ? " unplugged" : ""));
        if (profile != row.Profile) {
            profile = row.Profile;
            ASSERT_NO_FATAL_FAILURE(Restart(row.Profile));
        }
        // Set for each row, since rows share a device: the third row unplugs the jack that the
        // first saw as connected. A count of 0 channels means nothing is plugged in.
        Device->SetConnector(row.Terminal, {.bNrChannels = UCHAR(row.Unplugged ? 0 : 2)});
        ULONG pin = PinOf(row.Terminal);

        // Exactly 36 bytes: an 8-byte KSMULTIPLE_ITEM and a description of seven 32-bit fields, 8
        // + 28. The size is exact, as a longer buffer is refused as well as a shorter one.
        Reply first = Jack(pin, Jack1, Get, 36);
        ASSERT_EQ(STATUS_SUCCESS, first.Status);
        EXPECT_EQ(36u, first.Returned);
        auto item = first.As<KSMULTIPLE_ITEM>();
        // Size counts its own header too, so it equals the whole reply, and the description starts
        // right behind it at offset 8.
        EXPECT_EQ(36u, item.Size);
        EXPECT_EQ(1u, item.Count);
        auto jack = first.As<KSJACK_DESCRIPTION>(sizeof(KSMULTIPLE_ITEM));
        EXPECT_EQ(ULONG(KSAUDIO_SPEAKER_STEREO), jack.ChannelMapping);
        EXPECT_EQ(0u, jack.Color);
        EXPECT_EQ(eConnTypeUnknown, jack.ConnectionType);
        EXPECT_EQ(eGeoLocFront, jack.GeoLocation);
        EXPECT_EQ(eGenLocPrimaryBox, jack.GenLocation);
        EXPECT_EQ(ePortConnJack, jack.PortConnection);
        EXPECT_EQ(LONG(row.Connected), jack.IsConnected);

        // The second description has two 32-bit fields, so the reply is 8 + 8 = 16 bytes.
        Reply second = Jack(pin, Jack2, Get, 16);
        ASSERT_EQ(STATUS_SUCCESS, second.Status);
        EXPECT_EQ(16u, second.Returned);
        EXPECT_EQ(16u, second.As<KSMULTIPLE_ITEM>().Size);
        EXPECT_EQ(1u, second.As<KSMULTIPLE_ITEM>().Count);
        auto jack2 = second.As<KSJACK_DESCRIPTION2>(sizeof(KSMULTIPLE_ITEM));
        EXPECT_EQ(0u, jack2.DeviceStateInfo);
        EXPECT_EQ(row.Capabilities, jack2.JackCapabilities);
    }

    // A connector request the device refuses: unknown, so connected and no
    // presence detection.
    ASSERT_NO_FATAL_FAILURE(Restart("fenlow-0c91"));
    sim::usb::RequestFault stall;
    stall.match = {.bmRequestType = 0xA1, .wValue = 0x0200, .wIndex = OutputJackTerminal << 8};
    // The refusal has to last through several requests: the two reads right after this and the
    // direct request further down all expect the answer for an unknown connector.
    stall.times = 0;
    Device->AddFault(stall);
    // The connector is set to unplugged, so an answer of connected can come only from the refused
    // request. Left plugged in, the check would pass even if the stall were ignored.
    Device->SetConnector(OutputJackTerminal, {.bNrChannels = 0});
    ULONG pin = PinOf(OutputJackTerminal);
    EXPECT_EQ(1, Jack(pin, Jack1, Get, 36).As<KSJACK_DESCRIPTION>(sizeof(KSMULTIPLE_ITEM)).IsConnected);
    EXPECT_EQ(0u, Jack(pin, Jack2, Get, 16).As<KSJACK_DESCRIPTION2>(sizeof(KSMULTIPLE_ITEM)).JackCapabilities);

    // Every byte of the reply is the handler's: written over a filled buffer.
    DirectRequest direct(&KSPROPSETID_Jack, Jack1, Get, MAXULONG, Word(pin), 36);
    ASSERT_EQ(STATUS_SUCCESS, Adapter()->PropertyJack(&direct.R));
    EXPECT_EQ(36u, direct.R.ValueSize);
    // The whole reply as nine 32-bit fields, 9 * 4 = 36 bytes: size, count, then the description
    // with colour 0. The last field is 1 because the connector request still stalls.
    const ULONG expected[9] = {36, 1, KSAUDIO_SPEAKER_STEREO, 0, eConnTypeUnknown, eGeoLocFront,
                               eGenLocPrimaryBox, ePortConnJack, 1};
    // The buffer started as 0xCC, so a field the handler forgot would differ here, even one whose
    // right value is 0.
    EXPECT_EQ(0, memcmp(expected, direct.Value.data(), sizeof(expected)));

    // Basic support: get only, no value type.
    Reply access = Jack(pin, Jack1, Basic, 4);
    ASSERT_EQ(STATUS_SUCCESS, access.Status);
    // Set is missing from the flags, unlike for volume and mute, and a jack set is accordingly
    // refused in the tests below.
    EXPECT_EQ(Get | Basic, access.As<ULONG>());
    Reply description = Jack(pin, Jack2, Basic, 40);
    ASSERT_EQ(STATUS_SUCCESS, description.Status);
    EXPECT_EQ(40u, description.Returned);
    // No value type and no members list, so the description is complete at 40 bytes and its stated
    // size equals what was returned.
    auto d = description.As<KSPROPERTY_DESCRIPTION>();
    EXPECT_EQ(Get | Basic, d.AccessFlags);
    EXPECT_EQ(40u, d.DescriptionSize);
    EXPECT_TRUE(IsEqualGUID(GUID_NULL, d.PropTypeSet.Set));
    EXPECT_EQ(0u, d.PropTypeSet.Id);
    EXPECT_EQ(0u, d.MembersListCount);
}

// Requests from user mode with any sizes, channels, nodes and pins: each is
// refused with a clear status, nothing is sent to the device and nothing
// comes back.
TEST_F(PropertiesTest, BadRequestsFromTheEngineAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(StartWithEngine("fenlow-0c91"));
    const ULONG volume = VolumeNode(RenderUnit);
    const ULONG mute = MuteNode(RenderUnit);
    const ULONG adc = NodeOf(0, KSNODETYPE_ADC);
    const ULONG bridge = PinOf(OutputJackTerminal);
    const ULONG streaming = PinOf(RenderStreamingTerminal);
    // Numbers run from 0, so the count is the first one past the end. Rows use it to catch a
    // bounds check that is off by one; the pin count below serves the same way.
    const ULONG nodeCount = ULONG(Nodes.size());
    const ULONG pinCount = ULONG(Pins.size());
    // The request structure ends before the channel, so the channel must be reported as missing
    // and not read from beyond the input. In the same way pinless ends before the pin id.
    const ULONG channelless = sizeof(KSNODEPROPERTY);
    const ULONG pinless = sizeof(KSPROPERTY);

    struct Row {
        const char* What;
        bool IsJack;
        ULONG Target;   // node or pin
        ULONG Id;
        ULONG Verb;
        LONG Channel;
        ULONG Size;
        ULONG InLen;    // 0: the whole request
        NTSTATUS Status;
        ULONG Returned; // the I/O manager reports no more than the buffer holds
    };
    // A value has one right size, 4 bytes for volume and mute, and 36 or 16 for the jacks: none is
    // a size query, fewer are too small, more are refused as unsuccessful. Channels are chosen
    // around the step to the USB number: 255 + 1 cut to a byte is 0, the master, as is -1 + 1, and
    // MAXLONG + 1 would overflow. Volume refuses -1, whereas mute accepts it, so mute is tried
    // with -2.
    const Row rows[] = {
        {"volume size query", false, volume, Volume, Get, 0, 0, 0, STATUS_BUFFER_OVERFLOW, 0},
        {"volume short value", false, volume, Volume, Get, 0, 2, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"volume long value", false, volume, Volume, Get, 0, 8, 0, STATUS_UNSUCCESSFUL, 0},
        {"volume set long value", false, volume, Volume, Set, 0, 8, 0, STATUS_UNSUCCESSFUL, 0},
        {"volume without a channel", false, volume, Volume, Get, 0, 4, channelless, STATUS_BUFFER_TOO_SMALL, 0},
        {"volume channel 2 of 2", false, volume, Volume, Get, 2, 4, 0, STATUS_INVALID_PARAMETER, 0},
        {"volume master channel", false, volume, Volume, Get, -1, 4, 0, STATUS_INVALID_PARAMETER, 0},
        {"volume set master channel", false, volume, Volume, Set, -1, 4, 0, STATUS_INVALID_PARAMETER, 0},
        {"volume channel MAXLONG", false, volume, Volume, Set, MAXLONG, 4, 0, STATUS_INVALID_PARAMETER, 0},
        {"volume channel LONG_MIN", false, volume, Volume, Get, MinusInfinity, 4, 0, STATUS_INVALID_PARAMETER, 0},
        {"volume channel 255", false, volume, Volume, Get, 255, 4, 0, STATUS_INVALID_PARAMETER, 0},
        {"mute channel 2 of 2", false, mute, Mute, Set, 2, 4, 0, STATUS_INVALID_PARAMETER, 0},
        {"mute channel -2", false, mute, Mute, Get, -2, 4, 0, STATUS_INVALID_PARAMETER, 0},
        {"mute short value", false, mute, Mute, Set, 0, 1, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"mute size query", false, mute, Mute, Get, 0, 0, 0, STATUS_BUFFER_OVERFLOW, 0},
        {"node past the filter", false, nodeCount, Volume, Get, 0, 4, 0, STATUS_INVALID_PARAMETER, 0},
        {"node MAXULONG", false, MAXULONG, Volume, Get, 0, 4, 0, STATUS_INVALID_PARAMETER, 0},
        {"the ADC node", false, adc, Volume, Get, 0, 4, 0, STATUS_NOT_FOUND, 0},
        {"mute of a volume node", false, volume, Mute, Get, 0, 4, 0, STATUS_NOT_FOUND, 0},
        {"jack set (get only)", true, bridge, Jack1, Set, 0, 36, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"jack size query", true, bridge, Jack1, Get, 0, 0, 0, STATUS_BUFFER_OVERFLOW, 0},
        {"jack short value", true, bridge, Jack1, Get, 0, 35, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"jack long value", true, bridge, Jack1, Get, 0, 37, 0, STATUS_UNSUCCESSFUL, 0},
        {"jack2 long value", true, bridge, Jack2, Get, 0, 36, 0, STATUS_UNSUCCESSFUL, 0},
        {"jack without a pin id", true, bridge, Jack1, Get, 0, 36, pinless, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"jack of the pin count", true, pinCount, Jack1, Get, 0, 36, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"jack of pin MAXULONG", true, MAXULONG, Jack2, Get, 0, 16, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"jack basic support of no pin", true, pinCount, Jack1, Basic, 0, 40, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"jack of a streaming pin", true, streaming, Jack1, Get, 0, 36, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"jack sink info", true, bridge, KSPROPERTY_JACK_SINK_INFO, Get, 0, 36, 0, STATUS_NOT_FOUND, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        // The state is taken before each row, so a row is judged by its own effect and not by what
        // an earlier one may have left.
        uint64_t requests = Device->RequestCount();
        std::optional<int16_t> level = Device->Volume(RenderUnit, 1);
        std::optional<bool> muted = Device->Mute(RenderUnit, 0);
        std::vector<uint8_t> value(row.Size, 0);   // a set sends 0
        // An InLen of 0 in the table becomes the full structure size, so a row has to state a
        // length only when a cut request is its point.
        Reply r = row.IsJack ? Jack(row.Target, row.Id, row.Verb, row.Size, row.InLen ? row.InLen : sizeof(KSP_PIN))
                             : Node(row.Target, row.Id, row.Verb, row.Channel, row.Size, value.data(),
                                    row.InLen ? row.InLen : sizeof(KSNODEPROPERTY_AUDIO_CHANNEL));
        EXPECT_EQ(row.Status, r.Status);
        EXPECT_EQ(row.Returned, r.Returned);
        // The refusal must come before any traffic. This also catches a set whose value happens to
        // equal what the device already holds, which the two comparisons below cannot see.
        EXPECT_EQ(requests, Device->RequestCount());
        EXPECT_EQ(level, Device->Volume(RenderUnit, 1));
        EXPECT_EQ(muted, Device->Mute(RenderUnit, 0));
    }
}

// Requests the port never builds, straight to the adapter's slots: each is
// refused without a read or write outside the buffers it names.
TEST_F(PropertiesTest, MalformedRequestsToTheAdapterAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(StartWithEngine("fenlow-0c91"));
    const ULONG volume = VolumeNode(RenderUnit);
    const ULONG adc = NodeOf(0, KSNODETYPE_ADC);
    const ULONG bridge = PinOf(OutputJackTerminal);
    const ULONG nodeCount = ULONG(Nodes.size());
    const std::vector<uint8_t> channel0 = Word(0);
    // One byte short of a channel or pin id, so reading it as a 32-bit number would run past the
    // vector.
    const std::vector<uint8_t> shortWord = {0, 0, 0};

    // NullValue and NullInstance make a size that claims more than is there. ValueSizeAfter is
    // what must be left in the request, since that field is also how the adapter reports a size.
    struct Row {
        const char* What;
        bool IsJack;
        ULONG Id;
        ULONG Verb;
        ULONG Node;
        std::vector<uint8_t> Instance;
        ULONG Size;
        bool NullValue;     // ValueSize as given, no buffer
        bool NullInstance;  // InstanceSize as given, no instance
        NTSTATUS Status;
        ULONG ValueSizeAfter;
    };
    // ValueSizeAfter falls into three groups: the needed size after a size query, the size as
    // given where the request is turned away untouched, and 0 where it is refused after that. The
    // volume node also answers the mute size query, because the adapter goes by the node's unit
    // and the property id; it is the port that refuses mute on a volume node.
    const Row rows[] = {
        // A size query learns the exact size the value must have.
        {"volume size query", false, Volume, Get, volume, channel0, 0, false, false, STATUS_BUFFER_OVERFLOW, 4},
        {"mute size query", false, Mute, Get, volume, channel0, 0, false, false, STATUS_BUFFER_OVERFLOW, 4},
        {"jack size query", true, Jack1, Get, MAXULONG, Word(bridge), 0, false, false, STATUS_BUFFER_OVERFLOW, 36},
        {"jack2 size query", true, Jack2, Get, MAXULONG, Word(bridge), 0, false, false, STATUS_BUFFER_OVERFLOW, 16},
        {"not aimed at a node", false, Volume, Get, MAXULONG, channel0, 4, false, false, STATUS_UNSUCCESSFUL, 4},
        {"another audio property", false, KSPROPERTY_AUDIO_BASS, Get, volume, channel0, 4, false, false,
         STATUS_UNSUCCESSFUL, 4},
        {"node past the filter", false, Volume, Get, nodeCount, channel0, 4, false, false, STATUS_INVALID_PARAMETER,
         0},
        {"node without a feature unit", false, Volume, Get, adc, channel0, 4, false, false, STATUS_INVALID_PARAMETER,
         0},
        {"basic support without a feature unit", false, Volume, Basic, adc, {}, 88, false, false,
         STATUS_UNSUCCESSFUL, 88},
        {"size without a value buffer", false, Volume, Get, volume, channel0, 4, true, false, STATUS_UNSUCCESSFUL,
         0},
        {"set without a value buffer", false, Mute, Set, volume, channel0, 4, true, false, STATUS_UNSUCCESSFUL, 0},
        {"instance size without an instance", false, Volume, Get, volume, Word(0), 4, false, true,
         STATUS_BUFFER_TOO_SMALL, 0},
        {"three-byte channel", false, Volume, Set, volume, shortWord, 4, false, false, STATUS_BUFFER_TOO_SMALL, 0},
        {"basic support without a buffer", false, Volume, Basic, volume, {}, 88, true, false,
         STATUS_BUFFER_TOO_SMALL, 0},
        {"jack set", true, Jack1, Set, MAXULONG, Word(bridge), 36, false, false, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"jack container id", true, KSPROPERTY_JACK_CONTAINERID, Get, MAXULONG, Word(bridge), 36, false, false,
         STATUS_INVALID_DEVICE_REQUEST, 36},
        {"jack three-byte pin id", true, Jack1, Get, MAXULONG, shortWord, 36, false, false,
         STATUS_INVALID_DEVICE_REQUEST, 36},
        {"jack pin size without a pin", true, Jack1, Get, MAXULONG, Word(bridge), 36, false, true,
         STATUS_INVALID_DEVICE_REQUEST, 36},
        {"jack without a value buffer", true, Jack2, Get, MAXULONG, Word(bridge), 16, true, false,
         STATUS_UNSUCCESSFUL, 0},
        {"jack basic support without a buffer", true, Jack2, Basic, MAXULONG, Word(bridge), 40, true, false,
         STATUS_BUFFER_TOO_SMALL, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        uint64_t requests = Device->RequestCount();
        // With NullValue the buffer is built with size 0, which leaves the value pointer null. The
        // next line puts back the claimed size, so the request states 4 bytes and has none.
        DirectRequest d(row.IsJack ? &KSPROPSETID_Jack : &KSPROPSETID_Audio, row.Id, row.Verb, row.Node, row.Instance,
                        row.NullValue ? 0 : row.Size);
        d.R.ValueSize = row.Size;
        if (row.NullInstance) {
            // Only the pointer is cleared. InstanceSize still says 4, so a handler that checks the
            // size alone would read through null.
            d.R.Instance = nullptr;
        }
        NTSTATUS status = row.IsJack ? Adapter()->PropertyJack(&d.R) : Adapter()->PropertyAudioLevel(&d.R);
        EXPECT_EQ(row.Status, status);
        // Checked apart from the status, since rows with the same status differ here: the jack set
        // leaves 0, the jack container id the original 36.
        EXPECT_EQ(row.ValueSizeAfter, d.R.ValueSize);
        EXPECT_EQ(requests, Device->RequestCount());
        // The fill must be intact over the whole value, so a partial write before a late refusal
        // is caught too. Rows without a buffer have nothing to walk.
        for (uint8_t b : d.Value)
            ASSERT_EQ(0xCC, b) << "a refused request wrote into the value";
    }

    // No request at all.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Adapter()->PropertyAudioLevel(nullptr));
    // The two slots answer a null request differently: unsuccessful for audio, invalid device
    // request for jacks.
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, Adapter()->PropertyJack(nullptr));
}

// The miniport's handlers reach an adapter only through a target that is
// this driver's miniport.
TEST_F(PropertiesTest, HandlersRefuseATargetThatIsNotTheMiniport)
{
    ASSERT_NO_FATAL_FAILURE(StartWithEngine("fenlow-0c91"));
    struct Row {
        const char* What;
        PUNKNOWN Target;
    };
    // The adapter is a live object with the right interface type but not the miniport, so a
    // handler that tests the target for null alone would pass the first row and fail this one.
    for (const Row& row : {Row{"no target", nullptr}, Row{"the adapter", Adapter()}}) {
        SCOPED_TRACE(row.What);
        // Apart from the target the request is valid: a real bridge pin and the exact size. The
        // refusal can then have no other cause, and the same goes for the level request.
        DirectRequest jack(&KSPROPSETID_Jack, Jack1, Get, MAXULONG, Word(PinOf(OutputJackTerminal)), 36);
        jack.R.MajorTarget = row.Target;
        // The handler is called directly, because the port fills in the target itself and would
        // not send a wrong one.
        EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, JackPropertyHandler(&jack.R));
        DirectRequest level(&KSPROPSETID_Audio, Volume, Get, VolumeNode(RenderUnit), Word(0), 4);
        level.R.MajorTarget = row.Target;
        EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, AudioPropertyHandler(&level.R));
        // The first byte is enough to show an answer: a jack reply would begin with its size, 36,
        // and a level is written from its first byte.
        EXPECT_EQ(0xCC, jack.Value[0]);
        EXPECT_EQ(0xCC, level.Value[0]);
    }
    // A null request has to be refused before the target is read from it. Here both handlers give
    // the same status, unlike the adapter's two slots.
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, JackPropertyHandler(nullptr));
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, AudioPropertyHandler(nullptr));
}

}  // namespace
