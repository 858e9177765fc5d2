#include <atomic>

#include "rtl/rtlinternal.h"

namespace rtl {
namespace {

std::atomic<ULONG> CurrentVersion{DefaultNtDdiVersion};

struct VersionRow {
    ULONG NtDdi;
    ULONG Build;
};

// Each release's first build; a version between rows reports the lower one.
constexpr VersionRow BuildTable[] = {
    {NTDDI_WIN7, 7601},        {NTDDI_WIN8, 9200},       {NTDDI_WINBLUE, 9600},    {NTDDI_WIN10, 10240},
    {NTDDI_WIN10_TH2, 10586},  {NTDDI_WIN10_RS1, 14393}, {NTDDI_WIN10_RS2, 15063}, {NTDDI_WIN10_RS3, 16299},
    {NTDDI_WIN10_RS4, 17134},  {NTDDI_WIN10_RS5, 17763}, {NTDDI_WIN10_19H1, 18362}, {NTDDI_WIN10_VB, 19041},
    {NTDDI_WIN10_MN, 19042},   {NTDDI_WIN10_FE, 20348},  {NTDDI_WIN10_CO, 22000},  {NTDDI_WIN10_NI, 22621},
};

constexpr ULONG PlatformWin32Nt = 2;

}  // namespace

void SetNtDdiVersion(ULONG version)
{
    CurrentVersion.store(version);
}

ULONG NtDdiVersion()
{
    return CurrentVersion.load();
}

}  // namespace rtl

extern "C" {

BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version)
{
    return Version <= rtl::NtDdiVersion() ? TRUE : FALSE;
}

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation)
{
    if (VersionInformation == nullptr || VersionInformation->dwOSVersionInfoSize < sizeof(RTL_OSVERSIONINFOW))
        return STATUS_INVALID_PARAMETER;
    ULONG version = rtl::NtDdiVersion();
    ULONG build = 0;
    for (const auto& row : rtl::BuildTable)
        if (row.NtDdi <= version)
            build = row.Build;
    VersionInformation->dwMajorVersion = version >> 24;
    VersionInformation->dwMinorVersion = (version >> 16) & 0xFF;
    VersionInformation->dwBuildNumber = build;
    VersionInformation->dwPlatformId = rtl::PlatformWin32Nt;
    VersionInformation->szCSDVersion[0] = 0;
    return STATUS_SUCCESS;
}

}  // extern "C"
