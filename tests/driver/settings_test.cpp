// "WaveFormat" in the service key's Parameters subkey.
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "reg/registry.h"
#include "settings.h"
#include "support/machine_fixture.h"

namespace {

constexpr const char16_t* ServiceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qvfl7audio";
constexpr const char16_t* ParametersKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qvfl7audio\\Parameters";

std::optional<ULONG> StoredWaveFormat()
{
    auto value = reg::GetValue(ParametersKey, u"WaveFormat");
    if (!value || value->Type != REG_DWORD || value->Data.size() != 4)
        return std::nullopt;
    ULONG v;
    memcpy(&v, value->Data.data(), 4);
    return v;
}

void StoreDword(ULONG v)
{
    reg::SetDword(ParametersKey, u"WaveFormat", v);
}

NTSTATUS LoadSettings(CDriverSettings& settings)
{
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, reinterpret_cast<PCWSTR>(ServiceKey));
    return settings.Load(&path);
}

using DriverSettingsTest = MachineTest;

TEST_F(DriverSettingsTest, LoadRepairsWhatItCanAndRefusesTheRest)
{
    struct Row {
        const char* What;
        std::optional<ULONG> Stored;    // nullopt: absent
        bool AsString;
        NTSTATUS Status;
        ULONG Used;
        std::optional<ULONG> StoredAfter;
    };
    const Row rows[] = {
        {"absent", std::nullopt, false, STATUS_SUCCESS, 3, std::nullopt},
        {"pcm", 1u, false, STATUS_SUCCESS, 1, 1u},
        {"float", 3u, false, STATUS_SUCCESS, 3, 3u},
        {"unknown 2", 2u, false, STATUS_SUCCESS, 3, 3u},
        {"unknown 0", 0u, false, STATUS_SUCCESS, 3, 3u},
        {"string", 1u, true, STATUS_NO_MATCH, 0, std::nullopt},
    };
    for (const Row& row : rows) {
        reg::DeleteKey(ParametersKey);
        reg::CreateKey(ParametersKey);
        if (row.AsString)
            reg::SetString(ParametersKey, u"WaveFormat", u"1");
        else if (row.Stored)
            StoreDword(*row.Stored);

        CDriverSettings settings;
        EXPECT_EQ(row.Status, LoadSettings(settings)) << row.What;
        if (NT_SUCCESS(row.Status)) {
            EXPECT_EQ(row.Used, settings.GetWaveFormat()) << row.What;
        }
        if (!row.AsString) {
            EXPECT_EQ(row.StoredAfter, StoredWaveFormat()) << row.What;
        }
    }
}

TEST_F(DriverSettingsTest, MissingParametersSubkeyFailsTheLoad)
{
    reg::DeleteKey(ParametersKey);
    reg::CreateKey(ServiceKey);
    CDriverSettings settings;
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, LoadSettings(settings));
}

TEST_F(DriverSettingsTest, SetWaveFormatChecksAndPersistsAcrossARestart)
{
    reg::CreateKey(ParametersKey);
    {
        CDriverSettings settings;
        ASSERT_EQ(STATUS_SUCCESS, LoadSettings(settings));
        EXPECT_EQ(STATUS_INVALID_PARAMETER, settings.SetWaveFormat(2));
        EXPECT_EQ(STATUS_SUCCESS, settings.SetWaveFormat(3));   // unchanged: nothing written
        EXPECT_EQ(std::nullopt, StoredWaveFormat());
        EXPECT_EQ(STATUS_SUCCESS, settings.SetWaveFormat(1));
        EXPECT_EQ(1u, settings.GetWaveFormat());
    }
    Reboot();
    CDriverSettings settings;
    ASSERT_EQ(STATUS_SUCCESS, LoadSettings(settings));
    EXPECT_EQ(1u, settings.GetWaveFormat());
}

}  // namespace
