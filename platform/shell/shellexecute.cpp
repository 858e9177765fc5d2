// ShellExecuteW for program files and CommandLineToArgvW.
#include <cstring>
#include <mutex>

#include "rtl/unicode.h"
#include "shell/shell.h"

namespace {

// What ShellExecuteW answers on success: any value above 32.
constexpr uintptr_t ExecuteSucceeded = 42;
constexpr DWORD ModulePathChars = 1024;

HINSTANCE Result(uintptr_t value)
{
    return reinterpret_cast<HINSTANCE>(value);
}

bool EndsWithNoCase(std::u16string_view text, std::u16string_view suffix)
{
    return text.size() >= suffix.size() && rtl::EqualNoCase(text.substr(text.size() - suffix.size()), suffix);
}

std::vector<std::u16string> SplitArguments(std::u16string_view line)
{
    std::vector<std::u16string> args;
    size_t i = 0;
    // The program's token: quotes group, backslashes are plain.
    while (i < line.size() && (line[i] == u' ' || line[i] == u'\t'))
        ++i;
    std::u16string first;
    bool quoted = false;
    for (; i < line.size(); ++i) {
        char16_t c = line[i];
        if (c == u'"') {
            quoted = !quoted;
            continue;
        }
        if (!quoted && (c == u' ' || c == u'\t'))
            break;
        first.push_back(c);
    }
    args.push_back(first);
    for (;;) {
        while (i < line.size() && (line[i] == u' ' || line[i] == u'\t'))
            ++i;
        if (i >= line.size())
            break;
        std::u16string arg;
        bool inQuotes = false;
        while (i < line.size()) {
            char16_t c = line[i];
            if (c == u'\\') {
                size_t n = 0;
                while (i < line.size() && line[i] == u'\\') {
                    ++n;
                    ++i;
                }
                if (i < line.size() && line[i] == u'"') {
                    arg.append(n / 2, u'\\');
                    if (n % 2 == 1) {
                        arg.push_back(u'"');
                        ++i;
                    }
                } else {
                    arg.append(n, u'\\');
                }
                continue;
            }
            if (c == u'"') {
                // "" inside quotes is one literal quote.
                if (inQuotes && i + 1 < line.size() && line[i + 1] == u'"') {
                    arg.push_back(u'"');
                    i += 2;
                    continue;
                }
                inQuotes = !inQuotes;
                ++i;
                continue;
            }
            if (!inQuotes && (c == u' ' || c == u'\t'))
                break;
            arg.push_back(c);
            ++i;
        }
        args.push_back(arg);
    }
    return args;
}

}  // namespace

extern "C" {

HINSTANCE WINAPI ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                               LPCWSTR lpDirectory, INT nShowCmd)
{
    if (lpFile == nullptr)
        return Result(SE_ERR_FNF);
    if (lpOperation != nullptr && !rtl::EqualNoCase(lpOperation, u"open"))
        return Result(SE_ERR_NOASSOC);
    std::u16string file = lpFile;
    if (!EndsWithNoCase(file, u".exe"))
        return Result(SE_ERR_NOASSOC);
    std::u16string line = u"\"" + file + u"\"";
    if (lpParameters != nullptr && lpParameters[0] != 0)
        line += u" " + std::u16string(lpParameters);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = WORD(nShowCmd);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(file.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, lpDirectory, &si, &pi)) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND)
            return Result(SE_ERR_FNF);
        if (error == ERROR_PATH_NOT_FOUND)
            return Result(SE_ERR_PNF);
        if (error == ERROR_NOT_ENOUGH_MEMORY)
            return Result(SE_ERR_OOM);
        return Result(SE_ERR_ACCESSDENIED);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return Result(ExecuteSucceeded);
}

LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs)
{
    if (pNumArgs == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<std::u16string> args;
    if (lpCmdLine == nullptr || lpCmdLine[0] == 0) {
        WCHAR path[ModulePathChars] = {};
        GetModuleFileNameW(nullptr, path, ModulePathChars);
        args.push_back(path);
    } else {
        args = SplitArguments(lpCmdLine);
    }
    size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
    for (auto& a : args)
        bytes += (a.size() + 1) * sizeof(WCHAR);
    auto* block = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, bytes));
    if (block == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto** argv = reinterpret_cast<LPWSTR*>(block);
    auto* text = reinterpret_cast<WCHAR*>(block + (args.size() + 1) * sizeof(LPWSTR));
    for (size_t i = 0; i < args.size(); ++i) {
        argv[i] = text;
        std::memcpy(text, args[i].c_str(), (args[i].size() + 1) * sizeof(WCHAR));
        text += args[i].size() + 1;
    }
    argv[args.size()] = nullptr;
    *pNumArgs = int(args.size());
    return argv;
}

}  // extern "C"
