// The machine's disk: Windows drive paths over folders of the machine's folder.
#include <cctype>
#include <system_error>

#include "ex/exutil.h"
#include "machine/machine.h"
#include "rtl/unicode.h"
#include "win32/modules.h"

namespace win32 {
namespace {

// The platform's limit for paths of long-path aware programs.
constexpr size_t MaxPathChars = 32767;

bool IsSeparator(char16_t c)
{
    return c == u'\\' || c == u'/';
}

bool IsValidNameChar(char16_t c)
{
    if (c < 0x20)
        return false;
    switch (c) {
    case u'<': case u'>': case u':': case u'"': case u'|': case u'?': case u'*':
        return false;
    default:
        return true;
    }
}

// The components below the drive's root, "." and ".." resolved; false when
// the path is not "X:\..." or a component is not a file name.
bool SplitDrivePath(std::u16string_view path, char16_t* drive, std::vector<std::u16string>* parts)
{
    if (path.size() > MaxPathChars || path.size() < 2 || path[1] != u':')
        return false;
    char16_t letter = path[0];
    if (letter >= u'a' && letter <= u'z')
        letter = char16_t(letter - u'a' + u'A');
    if (letter < u'A' || letter > u'Z')
        return false;
    // "X:name" is relative to the drive's current folder, which programs here do not have.
    if (path.size() > 2 && !IsSeparator(path[2]))
        return false;
    *drive = letter;
    parts->clear();
    size_t i = 2;
    while (i < path.size()) {
        while (i < path.size() && IsSeparator(path[i]))
            ++i;
        size_t end = i;
        while (end < path.size() && !IsSeparator(path[end]))
            ++end;
        std::u16string_view part = path.substr(i, end - i);
        i = end;
        if (part.empty() || part == u".")
            continue;
        if (part == u"..") {
            if (!parts->empty())
                parts->pop_back();
            continue;
        }
        if (part.find_first_not_of(u'.') == std::u16string_view::npos)
            return false;
        for (char16_t c : part)
            if (!IsValidNameChar(c))
                return false;
        parts->emplace_back(part);
    }
    return true;
}

// The entry of folder whose name matches part without regard to case; the
// name itself when none exists yet.
std::filesystem::path MatchEntry(const std::filesystem::path& folder, const std::u16string& part)
{
    std::string exact = ex::Narrow(part);
    std::error_code error;
    if (std::filesystem::exists(folder / exact, error))
        return folder / exact;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (rtl::EqualNoCase(ex::Widen(name), part))
            return it->path();
    }
    return folder / exact;
}

}  // namespace

std::u16string CanonicalPath(std::u16string_view windowsPath)
{
    char16_t drive = 0;
    std::vector<std::u16string> parts;
    if (!SplitDrivePath(windowsPath, &drive, &parts))
        return std::u16string();
    std::u16string out{drive, u':'};
    if (parts.empty())
        out += u'\\';
    for (const std::u16string& part : parts) {
        out += u'\\';
        out += part;
    }
    return out;
}

std::filesystem::path HostPathOf(std::u16string_view windowsPath)
{
    machine::Machine* m = machine::Machine::Current();
    if (m == nullptr || m->Folder().empty())
        return std::filesystem::path();
    char16_t drive = 0;
    std::vector<std::u16string> parts;
    if (!SplitDrivePath(windowsPath, &drive, &parts))
        return std::filesystem::path();
    std::string folderName = "drive_";
    folderName += char(std::tolower(char(drive)));
    std::filesystem::path host = m->Folder() / folderName;
    for (const std::u16string& part : parts)
        host = MatchEntry(host, part);
    return host;
}

bool InstallFile(const std::filesystem::path& hostFile, std::u16string_view windowsPath)
{
    std::filesystem::path target = HostPathOf(windowsPath);
    if (target.empty())
        return false;
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (error)
        return false;
    return std::filesystem::copy_file(hostFile, target, std::filesystem::copy_options::overwrite_existing, error);
}

bool RemoveFile(std::u16string_view windowsPath)
{
    std::filesystem::path target = HostPathOf(windowsPath);
    std::error_code error;
    return !target.empty() && std::filesystem::remove(target, error);
}

}  // namespace win32
