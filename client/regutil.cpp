/*
 * Keeps the shared settings as registry values, each described by a table row that gives its name,
 * type and byte size. The typed getters and setters reduce their work to an id, a pointer and a
 * byte count for Read or Write, which open the key, look up the row, move the bytes and close the
 * key. A read that finds no key makes one through CreateDefaultValues and opens it again. Win32
 * errors end here: they are traced and turned into the store's own codes.
 */
#include "regutil.h"

#include <algorithm>
#include <iterator>

#include "clienttrace.h"

// A row's size is at once the smallest buffer a reader may offer, the most a query accepts and the
// length written for a DWORD default. The 128 bytes of "selected" hold 64 UTF-16 characters.
constexpr SettingsValueDesc SettingsValueTable[] = {
    {SettingsDefaultValueId, WTEXT(""), REG_SZ, 128, 1},
    {BufferSizeIndexId, WTEXT("buffer_size_index"), REG_DWORD, 4, 0},
    {SamplingRateId, WTEXT("sampling_rate"), REG_DWORD, 4, 0},
    {SelectedId, WTEXT("selected"), REG_SZ, 128, 0},
};
static_assert(std::size(SettingsValueTable) == 4);

constexpr SettingsStringDefault SettingsStringDefaults[] = {
    {SelectedId, WTEXT("")},
};

// "buffer_size_index" has no default, so on a freshly made key its read answers
// SettingsValueUnreadable until a value is written.
constexpr SettingsDwordDefault SettingsDwordDefaults[] = {
    {SamplingRateId, 44100},
};

namespace {

// Added to the open and to the create alike, so that both address the same view of the registry.
constexpr REGSAM SettingsView = KEY_WOW64_64KEY;

// constexpr so that the static_assert below can use the same lookup as the reads and writes.
constexpr const SettingsValueDesc* FindRow(LONG id)
{
    for (const SettingsValueDesc& row : SettingsValueTable)
        if (row.id == id)
            return &row;
    return nullptr;
}

// A DWORD default is written with its row's size, so that size must be the
// DWORD's own.
constexpr bool DwordDefaultsFitTheirRows()
{
    for (const SettingsDwordDefault& d : SettingsDwordDefaults) {
        const SettingsValueDesc* row = FindRow(d.id);
        // A default without a row passes, because CreateDefaultValues skips it as well.
        if (row != nullptr && row->size != sizeof d.value)
            return false;
    }
    return true;
}
static_assert(DwordDefaultsFitTheirRows());

LSTATUS OpenSettingsKey(REGSAM access, HKEY* key)
{
    return RegOpenKeyExW(HKEY_CURRENT_USER, DriverSettingsKey, 0, access | SettingsView, key);
}

// Reads the value of row from the open key, at most the row's size in bytes.
LONG ReadOpenKey(HKEY key, const SettingsValueDesc& row, void* buffer, DWORD size)
{
    if (size < row.size) {
        ClientTraceError("settings value %d: buffer of %u bytes, %u needed", row.id, size, row.size);
        return SettingsBadArgument;
    }
    DWORD type = REG_NONE;
    // The row's size, not the caller's, limits the query: a longer value ends in ERROR_MORE_DATA
    // even when the buffer could hold it.
    DWORD bytes = row.size;
    LSTATUS status = RegQueryValueExW(key, row.valueName, nullptr, &type, static_cast<LPBYTE>(buffer), &bytes);
    if (status != ERROR_SUCCESS) {
        ClientTraceError("settings value %d: query failed, error %d (%u bytes stored, %u allowed)",
                         row.id, status, bytes, row.size);
        return SettingsValueUnreadable;
    }
    // The registry is shared with every program of the user: a value of the
    // wrong type, or a DWORD of another size, is not a setting.
    if (type != row.registryType || (row.registryType == REG_DWORD && bytes != sizeof(DWORD))) {
        ClientTraceError("settings value %d: stored as type %u with %u bytes", row.id, type, bytes);
        return SettingsValueUnreadable;
    }
    return SettingsOk;
}

}  // namespace

const SettingsValueDesc* FindSettingsValue(LONG id)
{
    return FindRow(id);
}

LONG CmnRegUtil::Read(LONG id, void* buffer, DWORD size)
{
#ifdef QVFL7ASIOCPL_BUILD
    return ReadWithRule(id, buffer, size, false);
#else
    return ReadWithRule(id, buffer, size, true);
#endif
}

LONG CmnRegUtil::ReadWithRule(LONG id, void* buffer, DWORD size, bool refuseZeroSize)
{
    if (buffer == nullptr || (refuseZeroSize && size == 0)) {
        ClientTraceError("settings read %d: no buffer", id);
        return SettingsBadArgument;
    }
    HKEY key = nullptr;
    LSTATUS status = OpenSettingsKey(KEY_READ, &key);
    // Only a missing key leads to defaults; any other error, such as denied access, falls through
    // to SettingsKeyUnavailable.
    if (status == ERROR_FILE_NOT_FOUND) {
        // Another program may make the key between our open and our create;
        // then it is there to read, without defaults from us.
        if (CreateDefaultValues() == DefaultsOutcome::Failed)
            return SettingsNoDefaults;
        status = OpenSettingsKey(KEY_READ, &key);
    }
    if (status != ERROR_SUCCESS) {
        ClientTraceError("settings read %d: cannot open the key, error %d", id, status);
        return SettingsKeyUnavailable;
    }
    // Looked up only after the key is open, so a read with an unknown id still creates a missing
    // key.
    const SettingsValueDesc* row = FindRow(id);
    LONG result = row != nullptr ? ReadOpenKey(key, *row, buffer, size) : SettingsOk;
    RegCloseKey(key);
    return result;
}

LONG CmnRegUtil::Write(LONG id, const void* data, DWORD size)
{
    if (id < 0 || data == nullptr || size == 0) {
        ClientTraceError("settings write %d: no data", id);
        return SettingsBadArgument;
    }
    HKEY key = nullptr;
    LSTATUS status = OpenSettingsKey(KEY_WRITE, &key);
    if (status != ERROR_SUCCESS) {
        ClientTraceError("settings write %d: cannot open the key, error %d", id, status);
        return SettingsKeyUnavailable;
    }
    LONG result = SettingsOk;
    // An unknown id that is not negative writes nothing and still answers SettingsOk, matching
    // Read.
    if (const SettingsValueDesc* row = FindRow(id)) {
        status = RegSetValueExW(key, row->valueName, 0, row->registryType, static_cast<const BYTE*>(data), size);
        if (status != ERROR_SUCCESS) {
            ClientTraceError("settings write %d: %u bytes refused, error %d", id, size, status);
            result = SettingsWriteFailed;
        }
    }
    RegCloseKey(key);
    return result;
}

BOOL CmnRegUtil::CreateDefaults()
{
    return CreateDefaultValues() == DefaultsOutcome::Created ? TRUE : FALSE;
}

CmnRegUtil::DefaultsOutcome CmnRegUtil::CreateDefaultValues()
{
    HKEY key = nullptr;
    DWORD disposition = 0;
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, DriverSettingsKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_WRITE | SettingsView, nullptr, &key, &disposition);
    if (status != ERROR_SUCCESS) {
        ClientTraceError("settings defaults: cannot create the key, error %d", status);
        return DefaultsOutcome::Failed;
    }
    // Defaults go only into a key that this call made.
    if (disposition == REG_OPENED_EXISTING_KEY) {
        RegCloseKey(key);
        return DefaultsOutcome::Existed;
    }
    // A lambda, so that the first failed write can leave both loops while the key is still closed
    // in one place. ERROR_SUCCESS is 0, hence each inner if is entered only on an error.
    auto writeDefaults = [key]() -> LSTATUS {
        for (const SettingsStringDefault& d : SettingsStringDefaults)
            if (const SettingsValueDesc* row = FindRow(d.id))
                if (LSTATUS s = RegSetValueExW(key, row->valueName, 0, row->registryType,
                                               reinterpret_cast<const BYTE*>(d.text), sizeof d.text))
                    return s;
        for (const SettingsDwordDefault& d : SettingsDwordDefaults)
            if (const SettingsValueDesc* row = FindRow(d.id))
                if (LSTATUS s = RegSetValueExW(key, row->valueName, 0, row->registryType,
                                               reinterpret_cast<const BYTE*>(&d.value), row->size))
                    return s;
        return ERROR_SUCCESS;
    };
    status = writeDefaults();
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        ClientTraceError("settings defaults: write failed, error %d", status);
        return DefaultsOutcome::Failed;
    }
    return DefaultsOutcome::Created;
}

// On a missing key the read creates the defaults, opens the key again and returns 44100; 0
// therefore means failure, unless 0 itself was stored.
DWORD CmnRegUtil::GetSamplingRate()
{
    DWORD rate = 0;
    return Read(SamplingRateId, &rate, sizeof rate) == SettingsOk ? rate : 0;
}

DWORD CmnRegUtil::GetBufferSizeIndex()
{
    DWORD code = 0;
    return Read(BufferSizeIndexId, &code, sizeof code) == SettingsOk ? code : 0;
}

LONG CmnRegUtil::GetSelected(WCHAR* buffer, DWORD chars)
{
    // The value carries no terminator: the characters the read can reach,
    // and the one after them, start as NUL.
    constexpr DWORD ReachChars = SettingsTextChars / sizeof(WCHAR) + 1;
    // ReachChars is 128 / 2 + 1 = 65. A larger buffer is cleared only that far, and a null one not
    // at all: touched is then 0 and Read refuses the pointer.
    DWORD touched = buffer != nullptr ? std::min(chars, ReachChars) : 0;
    std::fill_n(buffer, touched, WCHAR(0));
    // Clamped because the product could wrap: 0x80000001 characters would become 2 bytes.
    DWORD size = chars > MAXDWORD / sizeof(WCHAR) ? MAXDWORD : chars * DWORD(sizeof(WCHAR));
    LONG result = Read(SelectedId, buffer, size);
    // With 64 characters offered, a stored text of 64 fills them all and no NUL is left, so the
    // result is -1; with 65, the last one keeps its NUL and the text is accepted.
    if (result == SettingsOk && touched != 0 && std::find(buffer, buffer + touched, WCHAR(0)) == buffer + touched) {
        ClientTraceError("settings read %d: %u characters leave no room for the terminator", SelectedId, chars);
        result = SettingsBadArgument;
    }
    // A failed query may have left part of a value behind, so the buffer is emptied again.
    if (result != SettingsOk)
        std::fill_n(buffer, touched, WCHAR(0));
    return result;
}

LONG CmnRegUtil::SetSamplingRate(DWORD rate)
{
    return Write(SamplingRateId, &rate, sizeof rate);
}

LONG CmnRegUtil::SetBufferSizeIndex(DWORD code)
{
    return Write(BufferSizeIndexId, &code, sizeof code);
}

LONG CmnRegUtil::SetSelected(const WCHAR* id)
{
    // lstrlenW gives 0 for a null pointer too, so null and empty texts both end as
    // SettingsBadArgument in Write. A text of 20 characters is passed as 40 bytes.
    return Write(SelectedId, id, DWORD(lstrlenW(id)) * DWORD(sizeof(WCHAR)));
}
