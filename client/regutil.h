// CmnRegUtil: the store of the settings that the ASIO driver and the control
// panel share, values of DriverSettingsKey in the current user's registry.
// It keeps no state between calls: each operation opens the key, does its
// one job and closes it again, so calls from several threads and processes
// are independent registry operations (callers that need a settings change
// to be atomic with a device change hold DeviceAccessMutex around both).
//
// The owner (the ASIO driver object, the panel dialog) holds the store as a
// member. Subclasses: CRegUtil2 (ASIO driver) keeps Write, CCplRegUtil
// (control panel) overrides it to signal the driver after each write; the
// typed setters go through the virtual Write, so they follow the subclass.
//
// Read and Write answer 0 on success and the small negative codes below on
// failure; failures are traced, never shown. The control panel has its own
// build of the store (QVFL7ASIOCPL_BUILD), which differs in one rule: its
// Read refuses only a null buffer up front, so a zero size still creates a
// missing key before it is refused.
//
// Threads: any; no lock is taken.
#pragma once

#include <windows.h>

// HKEY_CURRENT_USER, always opened in the 64-bit view (also from the 32-bit
// ASIO driver).
constexpr const WCHAR* DriverSettingsKey = WTEXT("SOFTWARE\\Quorvix\\Fenlow Driver");

// Row ids of SettingsValueTable.
constexpr LONG SettingsDefaultValueId = 0;      // the key's default value, used by no caller
constexpr LONG BufferSizeIndexId = 1;           // "buffer_size_index"
constexpr LONG SamplingRateId = 2;              // "sampling_rate"
constexpr LONG SelectedId = 3;                  // "selected"

// Results of Read and Write.
constexpr LONG SettingsOk = 0;
constexpr LONG SettingsBadArgument = -1;        // null buffer or data, zero size, size below the row's, negative id
constexpr LONG SettingsKeyUnavailable = -2;     // the key cannot be opened
constexpr LONG SettingsNoDefaults = -3;         // the key is missing and could not be made with its defaults
constexpr LONG SettingsValueUnreadable = -4;    // missing, too long, or of another type or size
constexpr LONG SettingsWriteFailed = -5;        // RegSetValueExW failed

constexpr DWORD SettingsTextChars = 128;

struct SettingsValueDesc {
    LONG id;
    WCHAR valueName[SettingsTextChars];
    DWORD registryType;
    DWORD size;             // bytes; also the limit of every read of the value
    DWORD flag;             // read by nothing
};
static_assert(sizeof(SettingsValueDesc) == 272);

struct SettingsStringDefault {
    LONG id;
    WCHAR text[SettingsTextChars];
};

struct SettingsDwordDefault {
    LONG id;
    DWORD value;
};

extern const SettingsValueDesc SettingsValueTable[4];
extern const SettingsStringDefault SettingsStringDefaults[1];
extern const SettingsDwordDefault SettingsDwordDefaults[1];

// The row with that id (first match in table order), or null.
const SettingsValueDesc* FindSettingsValue(LONG id);

class CmnRegUtil {
public:
    CmnRegUtil() = default;
    virtual ~CmnRegUtil() = default;

    // Reads the value of row id into buffer, at most the row's size in bytes
    // whatever size the caller offers. A missing key is created first, with
    // the defaults. An unknown id answers 0 and leaves the buffer alone. After
    // a failure the buffer holds whatever the registry left in it.
    LONG Read(LONG id, void* buffer, DWORD size);
    // Writes size bytes as the value of row id, with the row's type. Never
    // creates the key: until a Read has made it, every write answers -2.
    virtual LONG Write(LONG id, const void* data, DWORD size);
    // Creates DriverSettingsKey with "selected" (256 zero bytes) and
    // "sampling_rate" (44100); FALSE, with nothing written, when the key
    // already existed or anything failed.
    BOOL CreateDefaults();

    // The value, or 0 when it cannot be read.
    DWORD GetSamplingRate();
    DWORD GetBufferSizeIndex();
    // The instance ID of the selected device into buffer (chars characters),
    // NUL-terminated on success and empty on failure. The code of Read, or -1
    // when the stored text leaves no room for its terminator.
    LONG GetSelected(WCHAR* buffer, DWORD chars);
    LONG SetSamplingRate(DWORD rate);
    LONG SetBufferSizeIndex(DWORD code);
    // Stores the characters of id without a terminator; an empty text is -1.
    LONG SetSelected(const WCHAR* id);

protected:
    // Read with the first rule of either build: refuseZeroSize is the ASIO
    // driver's, false the control panel's.
    LONG ReadWithRule(LONG id, void* buffer, DWORD size, bool refuseZeroSize);

private:
    enum class DefaultsOutcome { Created, Existed, Failed };
    DefaultsOutcome CreateDefaultValues();
};
