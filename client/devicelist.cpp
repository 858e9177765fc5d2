/*
 * Builds the sorted list of audio devices that the kernel driver serves, and carries out requests
 * to each of them. EnumerateDevices walks the system's present audio interfaces, keeps those whose
 * service and reference text match, and has CDeviceEntry::Init fill an entry by querying the
 * device. Requests with a result, a value or neither all end in DeviceIoctl, which opens the
 * control path anew, so an entry holds no open handle between calls. The list owns its entries:
 * enumerating again deletes them, which ends pointers and indexes obtained before.
 */
#include "devicelist.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include <ksmedia.h>
#include <setupapi.h>

#include "clienttrace.h"

namespace {

// Room for a device path of DevicePathChars characters and its terminator.
constexpr DWORD DetailPathChars = DevicePathChars + 1;
// One character more than the entry's field accepts: an ID of exactly DevicePathChars characters
// can still be read here, and Init then refuses it.
constexpr DWORD InstanceIdBufferChars = DevicePathChars + 1;
// The serial-number probe: ASIO_DEVICE_STRING's length word and one character.
constexpr DWORD NameProbeBytes = AsioDeviceStringFixedBytes;

// Counts code units up to the terminator; text must not be null. CopyText checks for null itself
// before calling this.
size_t TextLength(const WCHAR* text)
{
    size_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

// Copies text into a field of `chars` characters; false, with the field
// empty, when it does not fit with its terminator.
bool CopyText(WCHAR* field, DWORD chars, const WCHAR* text)
{
    // Null counts as empty text. The terminator needs a place too, so a field of 4 characters
    // takes "abc" (3 < 4) but refuses "abcd" rather than cutting it.
    size_t n = text ? TextLength(text) : 0;
    if (n >= chars) {
        field[0] = 0;
        return false;
    }
    if (n)
        std::memcpy(field, text, n * sizeof(WCHAR));
    field[n] = 0;
    return true;
}

WCHAR LowerAscii(WCHAR c)
{
    return (c >= WTEXT('A') && c <= WTEXT('Z')) ? WCHAR(c - WTEXT('A') + WTEXT('a')) : c;
}

// _wcsicmp's equality in the "C" locale: ASCII letters fold.
bool EqualNoCase(const WCHAR* a, const WCHAR* b)
{
    for (;; ++a, ++b) {
        // Both texts end together here: if only one is at its terminator, the characters differ
        // and the loop has already returned.
        if (LowerAscii(*a) != LowerAscii(*b))
            return false;
        if (*a == 0)
            return true;
    }
}

// lstrcmpW's equality: the same code units.
bool SameText(const WCHAR* a, const WCHAR* b)
{
    for (; *a && *a == *b; ++a, ++b) {
    }
    // The loop stops at the first difference or at the end of a, so this last comparison tells a
    // prefix from a match: "ab" against "abc" compares 0 with 'c' and fails.
    return *a == *b;
}

// The first occurrence of part in text. A comparison stops at the end of
// text: nothing behind its terminator is read.
const WCHAR* FindText(const WCHAR* text, const WCHAR* part)
{
    if (*part == 0)
        return text;
    for (const WCHAR* p = text; *p; ++p) {
        size_t i = 0;
        // If text ends inside a partial match, its 0 differs from part[i], which is not 0 here,
        // and the inner loop stops there: "ab" searched for "abc" stops at i = 2.
        while (part[i] != 0 && p[i] == part[i])
            ++i;
        if (part[i] == 0)
            return p;
    }
    return nullptr;
}

// A property as text into a zeroed heap buffer with room for one more
// terminator than the property reports, so a value stored without one still
// ends. Null when the property cannot be read.
WCHAR* ReadTextProperty(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property)
{
    DWORD required = 0;
    // With no buffer the call is expected to fail with ERROR_INSUFFICIENT_BUFFER and still report
    // the size in required. Only another error means that the property cannot be read.
    if (!SetupDiGetDeviceRegistryPropertyW(set, device, property, nullptr, nullptr, 0, &required) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        ClientTraceError("property %u: size query failed, error %u", unsigned(property), unsigned(GetLastError()));
        return nullptr;
    }
    // An odd byte count fills half of its last character: that character
    // and one more terminator.
    DWORD chars = (required + 1) / sizeof(WCHAR) + 1;
    // For 6 reported bytes this is (6 + 1) / 2 + 1 = 4 characters, for 7 bytes it is 5. The read
    // below is given only the reported size, so the last character stays zero. The caller frees
    // the buffer with delete[].
    WCHAR* text = new (std::nothrow) WCHAR[chars]();
    if (!text) {
        ClientTraceError("property %u: no memory for %u bytes", unsigned(property), unsigned(required));
        return nullptr;
    }
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, device, property, &type, reinterpret_cast<PBYTE>(text), required,
                                           nullptr) ||
        type != REG_SZ) {
        ClientTraceError("property %u: read failed, error %u, type %u", unsigned(property), unsigned(GetLastError()),
                         unsigned(type));
        delete[] text;
        return nullptr;
    }
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Labels

const RateLabel SampleRateLabelTable[SampleRateLabelCount] = {
    {44100, WTEXT("  44.1 kHz")},
    {48000, WTEXT("  48 kHz")},
    {96000, WTEXT("  96 kHz")},
};

// The clocks are 64, 128, 256 and 512 times 44100 and 48000, in rising order: 64 * 44100 = 2822400
// and 512 * 48000 = 24576000.
const RateLabel DsdClockLabelTable[DsdClockLabelCount] = {
    {2822400, WTEXT("2.8224MHz")},   {3072000, WTEXT("3.0720MHz")},   {5644800, WTEXT("5.6448MHz")},
    {6144000, WTEXT("6.1440MHz")},   {11289600, WTEXT("11.2896MHz")}, {12288000, WTEXT("12.2880MHz")},
    {22579200, WTEXT("22.5792MHz")}, {24576000, WTEXT("24.5760MHz")},
};

// ---------------------------------------------------------------------------
// Enumeration steps

BOOL IsKernelServiceDevice(void* deviceInfoSet, _SP_DEVINFO_DATA* device)
{
    // A device whose service cannot be read counts as not ours, so the enumeration passes over it.
    // The name must match exactly, including case.
    WCHAR* service = ReadTextProperty(deviceInfoSet, device, SPDRP_SERVICE);
    if (!service)
        return FALSE;
    BOOL match = SameText(service, KernelServiceName) ? TRUE : FALSE;
    delete[] service;
    return match;
}

// On success the caller owns the text and frees it with delete[]. On failure *description is null,
// which delete[] accepts, so the caller can clean up the same way in both cases.
BOOL GetDeviceDescription(void* deviceInfoSet, _SP_DEVINFO_DATA* device, WCHAR** description)
{
    *description = ReadTextProperty(deviceInfoSet, device, SPDRP_DEVICEDESC);
    return *description ? TRUE : FALSE;
}

// Orders by the first differing code unit. A name that is a prefix of another comes first, because
// its 0 is the smaller value, and equal names compare false both ways, as the sort requires. The
// unsigned cast keeps units from 0x8000 up behind the lower ones whatever the signedness of WCHAR.
bool CompareDeviceNames(const CDeviceEntry* a, const CDeviceEntry* b)
{
    const WCHAR* x = a->name;
    const WCHAR* y = b->name;
    for (; *x && *x == *y; ++x, ++y) {
    }
    return static_cast<uint16_t>(*x) < static_cast<uint16_t>(*y);
}

// ---------------------------------------------------------------------------
// CDeviceEntry

CDeviceEntry::CDeviceEntry()
    : instanceId{}, controlPath{}, description{}, lowestRate(0), highestRate(0), dsdNativeSupported(0), name{},
      usbSpeed(0)
{
}

// The texts must be in place before the queries, because every query opens controlPath. The first
// failure ends the setup and leaves the entry partly filled, so the caller must discard it. None
// of the three texts may be null.
BOOL CDeviceEntry::Init(const WCHAR* interfacePath, const WCHAR* description_, const WCHAR* instanceId_)
{
    size_t pathChars = TextLength(interfacePath);
    size_t suffixChars = TextLength(AsioControlFileName);
    // Path and control file name together may have at most DevicePathChars - 1 characters, which
    // leaves room for the terminator. A cut path or ID would name another device or none, so these
    // are refused instead of shortened.
    if (pathChars + suffixChars >= DevicePathChars || !CopyText(instanceId, DevicePathChars, instanceId_)) {
        ClientTraceError("device entry: path of %zu or instance ID of %zu characters does not fit", pathChars,
                         TextLength(instanceId_));
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    std::memcpy(controlPath, interfacePath, pathChars * sizeof(WCHAR));
    // The extra character copied is the suffix's terminator, which ends the joined path.
    std::memcpy(controlPath + pathChars, AsioControlFileName, (suffixChars + 1) * sizeof(WCHAR));
    // A description only labels the device: a long one is cut.
    size_t descriptionChars = std::min<size_t>(TextLength(description_), DeviceTextChars - 1);
    std::memcpy(description, description_, descriptionChars * sizeof(WCHAR));
    description[descriptionChars] = 0;

    if (!QueryRateRange())
        return FALSE;
    if (!QueryDsdSupport())
        return FALSE;
    if (!QueryName())
        return FALSE;
    return QueryUsbSpeed();
}

// A call returns only when its request is finished, since the file is opened without overlapped
// I/O; buffers on the caller's stack are therefore enough. The last error describes the request
// only when the result is FALSE.
BOOL CDeviceEntry::DeviceIoctl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                               DWORD* bytesReturned)
{
    HANDLE file = CreateFileW(controlPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    // *bytesReturned is not written on this path, so callers that read it after a failure set it
    // to 0 first.
    if (file == INVALID_HANDLE_VALUE) {
        ClientTraceError("request 0x%X: open failed, error %u", unsigned(code), unsigned(GetLastError()));
        return FALSE;
    }
    DWORD returned = 0;
    BOOL ok = ::DeviceIoControl(file, code, const_cast<void*>(in), inSize, out, outSize, &returned, nullptr);
    // Taken before CloseHandle, which may replace the thread's last error.
    DWORD error = GetLastError();
    CloseHandle(file);
    // Passed on even when the request failed: QueryName needs the count that comes with
    // ERROR_MORE_DATA.
    if (bytesReturned)
        *bytesReturned = returned;
    // The caller reads the request's reason, whatever the close did.
    SetLastError(error);
    return ok;
}

// Succeeds only if the device returned exactly size bytes. After a failure the buffer may be
// partly written, so the queries read into locals and set their fields only on success.
BOOL CDeviceEntry::DeviceIoctlRead(DWORD code, void* out, DWORD size)
{
    DWORD returned = 0;
    if (!DeviceIoctl(code, nullptr, 0, out, size, &returned))
        return FALSE;
    if (returned != size) {
        ClientTraceError("request 0x%X: %u bytes instead of %u", unsigned(code), unsigned(returned), unsigned(size));
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    return TRUE;
}

BOOL CDeviceEntry::DeviceIoctlWrite(DWORD code, const DWORD* value)
{
    DWORD returned = 0;
    return DeviceIoctl(code, value, sizeof(*value), nullptr, 0, &returned);
}

BOOL CDeviceEntry::DeviceIoctlCommand(DWORD code)
{
    DWORD returned = 0;
    return DeviceIoctl(code, nullptr, 0, nullptr, 0, &returned);
}

// Both limits are stored together or, when the request fails, not at all.
BOOL CDeviceEntry::QueryRateRange()
{
    ASIO_RATE_RANGE range = {};
    if (!DeviceIoctlRead(IOCTL_ASIO_GET_RATE_RANGE, &range, sizeof(range)))
        return FALSE;
    lowestRate = range.LowestRate;
    highestRate = range.HighestRate;
    return TRUE;
}

BOOL CDeviceEntry::QueryDsdSupport()
{
    DWORD value = 0;
    if (!DeviceIoctlRead(IOCTL_ASIO_GET_DSD_SUPPORT, &value, sizeof(value))) {
        dsdNativeSupported = 0;
        return FALSE;
    }
    dsdNativeSupported = value;
    return TRUE;
}

// Asks twice, because the length of the name is not known beforehand: a small probe fetches the
// length word, then a buffer of the matching size fetches the whole text.
BOOL CDeviceEntry::QueryName()
{
    unsigned char probe[NameProbeBytes] = {};
    DWORD returned = 0;
    if (!DeviceIoctl(IOCTL_ASIO_GET_SERIAL_NUMBER, nullptr, 0, probe, sizeof(probe), &returned)) {
        // A name longer than the probe ends in ERROR_MORE_DATA, which is expected here, as the
        // length word has come back already. Other errors are final.
        if (GetLastError() != ERROR_MORE_DATA)
            return FALSE;
    } else if (returned != sizeof(probe)) {
        ClientTraceError("serial number: probe returned %u bytes", unsigned(returned));
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    // A warning still brings the data, but only what came back counts.
    if (returned < sizeof(uint32_t)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    uint32_t length = 0;
    std::memcpy(&length, probe, sizeof(length));
    // A USB string descriptor holds at most 126 characters, and the name
    // field 127: anything longer is not a serial number this list can keep.
    if (length >= DeviceTextChars) {
        ClientTraceError("serial number: length %u does not fit", unsigned(length));
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    // Two bytes per character on top of the fixed part: a length of 10 asks for 20 bytes more than
    // the probe did. The check above bounds the length, so the sum cannot overflow.
    DWORD bytes = 2 * length + AsioDeviceStringFixedBytes;
    std::unique_ptr<unsigned char[]> reply(new (std::nothrow) unsigned char[bytes]());
    if (!reply) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    if (!DeviceIoctlRead(IOCTL_ASIO_GET_SERIAL_NUMBER, reply.get(), bytes))
        return FALSE;
    uint32_t again = 0;
    std::memcpy(&again, reply.get(), sizeof(again));
    // The two requests are separate, so the text can change between them. The copy below uses the
    // first length, which is the one checked against the name field.
    if (again != length) {
        ClientTraceError("serial number: length changed from %u to %u", unsigned(length), unsigned(again));
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    std::memcpy(name, reply.get() + sizeof(uint32_t), length * sizeof(WCHAR));
    name[length] = 0;
    return TRUE;
}

BOOL CDeviceEntry::QueryUsbSpeed()
{
    DWORD value = 0;
    if (!DeviceIoctlRead(IOCTL_ASIO_GET_USB_SPEED, &value, sizeof(value)))
        return FALSE;
    usbSpeed = value;
    return TRUE;
}

// A failed request also gives 0, so callers must treat 0 as "rate unknown". The device is asked on
// each call; nothing is cached.
DWORD CDeviceEntry::GetSampleRate()
{
    DWORD rate = 0;
    return DeviceIoctlRead(IOCTL_ASIO_GET_SAMPLE_RATE, &rate, sizeof(rate)) ? rate : 0;
}

BOOL CDeviceEntry::SetSampleRate(DWORD rate)
{
    return DeviceIoctlWrite(IOCTL_ASIO_SET_SAMPLE_RATE, &rate);
}

// Like GetSampleRate, gives 0 when the request fails.
DWORD CDeviceEntry::GetWaveFormat()
{
    DWORD code = 0;
    return DeviceIoctlRead(IOCTL_ASIO_GET_WAVE_FORMAT, &code, sizeof(code)) ? code : 0;
}

BOOL CDeviceEntry::SetWaveFormat(DWORD code)
{
    return DeviceIoctlWrite(IOCTL_ASIO_SET_WAVE_FORMAT, &code);
}

BOOL CDeviceEntry::SetRenderTransferFrames(DWORD frames)
{
    return DeviceIoctlWrite(IOCTL_ASIO_SET_RENDER_TRANSFER_FRAMES, &frames);
}

BOOL CDeviceEntry::SetPrefillFrames(DWORD frames)
{
    return DeviceIoctlWrite(IOCTL_ASIO_SET_PREFILL_FRAMES, &frames);
}

// The result is dropped: a caller does not learn whether the request reached the device.
void CDeviceEntry::InjectCaptureError()
{
    DeviceIoctlCommand(IOCTL_ASIO_INJECT_CAPTURE_ERROR);
}

void CDeviceEntry::InjectRenderError()
{
    DeviceIoctlCommand(IOCTL_ASIO_INJECT_RENDER_ERROR);
}

// ---------------------------------------------------------------------------
// CDeviceList

CDeviceList::CDeviceList()
{
    // Room for eight devices up front; only a longer list makes push_back allocate during an
    // enumeration, where its failure is caught.
    entries.reserve(8);
}

CDeviceList::~CDeviceList()
{
    Clear();
}

void CDeviceList::Clear()
{
    for (CDeviceEntry* e : entries)
        delete e;
    entries.clear();
}

// Returns Count(), one past the last index, for a null or unknown ID. Case is ignored for ASCII
// letters only. An index holds only until the next enumeration, which rebuilds and sorts the list.
DWORD CDeviceList::FindDeviceEntry(const WCHAR* instanceId) const
{
    if (instanceId)
        for (DWORD i = 0; i < entries.size(); ++i)
            if (EqualNoCase(entries[i]->instanceId, instanceId))
                return i;
    return Count();
}

// An unknown ID passes Count() to Entry, so this relies on Entry accepting an index one past the
// end.
CDeviceEntry* CDeviceList::Find(const WCHAR* instanceId) const
{
    return Entry(FindDeviceEntry(instanceId));
}

// Returns 0 on both paths, even when no interface set could be opened; the outcome shows only in
// the entries. The old entries go first, so a failed enumeration leaves an empty list.
LONG CDeviceList::EnumerateDevices()
{
    Clear();
    HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        ClientTraceError("device list: no interface set, error %u", unsigned(GetLastError()));
        return 0;
    }
    // The reference text, lower-cased as the path will be.
    WCHAR reference[DevicePathChars] = {WTEXT('\\')};
    CopyText(reference + 1, DevicePathChars - 1, AsioReferenceString);
    CharLowerW(reference);

    constexpr DWORD detailBytes =
        offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + DetailPathChars * sizeof(WCHAR);
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA iface = {};
        iface.cbSize = sizeof(iface);
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, index, &iface))
            break;
        auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(operator new(detailBytes, std::nothrow));
        if (!detail) {
            ClientTraceError("device list: no memory for interface %u", unsigned(index));
            break;
        }
        std::memset(detail, 0, detailBytes);
        // SetupAPI expects the size of the declared structure here, not that of the whole buffer;
        // the buffer size is passed separately in the call.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA device = {};
        device.cbSize = sizeof(device);
        WCHAR* description = nullptr;
        WCHAR instanceId[InstanceIdBufferChars] = {};
        // Runs once: a break skips only this interface and still reaches the two deletes below,
        // while the breaks above end the whole walk.
        do {
            // Also fills in device, which the service, description and instance ID calls below
            // depend on.
            if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, detailBytes, nullptr, &device)) {
                ClientTraceError("device list: interface %u: no detail, error %u", unsigned(index),
                                 unsigned(GetLastError()));
                break;
            }
            if (!IsKernelServiceDevice(set, &device))
                break;
            CharLowerW(detail->DevicePath);
            // Cuts the path at the backslash before the reference text, so that Init can append
            // the control file name there. With a reference of "\abc", a path ending in "}\abc"
            // becomes one ending in "}". An interface of the same device with other reference text
            // is skipped.
            WCHAR* cut = const_cast<WCHAR*>(FindText(detail->DevicePath, reference));
            if (!cut)
                break;
            *cut = 0;
            if (!GetDeviceDescription(set, &device, &description))
                break;
            if (!SetupDiGetDeviceInstanceIdW(set, &device, instanceId, InstanceIdBufferChars, nullptr)) {
                ClientTraceError("device list: interface %u: no instance ID, error %u", unsigned(index),
                                 unsigned(GetLastError()));
                break;
            }
            std::unique_ptr<CDeviceEntry> entry(new (std::nothrow) CDeviceEntry);
            if (!entry) {
                ClientTraceError("device list: interface %u: no memory for its entry", unsigned(index));
                break;
            }
            if (!entry->Init(detail->DevicePath, description, instanceId)) {
                ClientTraceError("device list: interface %u: the device does not answer, error %u",
                                 unsigned(index), unsigned(GetLastError()));
                break;
            }
            // Growing the list may fail: the entry then goes, the walk goes on.
            try {
                entries.push_back(entry.get());
                // Ownership passes to the list only after push_back has succeeded. If it throws,
                // the unique_ptr still holds the entry and deletes it.
                entry.release();
            } catch (const std::bad_alloc&) {
                ClientTraceError("device list: interface %u: no memory to list it", unsigned(index));
            }
        } while (false);
        delete[] description;
        operator delete(detail);
    }
    SetupDiDestroyDeviceInfoList(set);
    // Stable: devices with equal names (no serial number) keep the order
    // the system listed them in, so "the first device" stays the same one.
    std::stable_sort(entries.begin(), entries.end(), CompareDeviceNames);
    return 0;
}
