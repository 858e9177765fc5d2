// The registry file.
//
//   fenlow-registry 1
//   key "\Registry\Machine\System\CurrentControlSet\Services\qvfl7audio"
//   value "Start" REG_DWORD 03000000 # 3
//   value "ImagePath" REG_EXPAND_SZ 71007600... # "qvfl7audio"
//   end 412 97
//
// Text in quotes keeps printable ASCII as it is and writes every other UTF-16
// unit, '"' and '%' as %XXXX. Data is the value's bytes in hex ("-" when
// empty); what follows '#' is a reading aid and ignored. The end line counts
// the keys and values, so a file cut short is refused.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ex/exutil.h"
#include "reg/store.h"

namespace reg {
namespace {

constexpr std::string_view Header = "fenlow-registry 1";

struct TypeName {
    ULONG Type;
    const char* Name;
};

constexpr TypeName TypeNames[] = {
    {REG_NONE, "REG_NONE"},
    {REG_SZ, "REG_SZ"},
    {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
    {REG_BINARY, "REG_BINARY"},
    {REG_DWORD, "REG_DWORD"},
    {REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
    {REG_LINK, "REG_LINK"},
    {REG_MULTI_SZ, "REG_MULTI_SZ"},
    {REG_RESOURCE_LIST, "REG_RESOURCE_LIST"},
    {REG_FULL_RESOURCE_DESCRIPTOR, "REG_FULL_RESOURCE_DESCRIPTOR"},
    {REG_RESOURCE_REQUIREMENTS_LIST, "REG_RESOURCE_REQUIREMENTS_LIST"},
    {REG_QWORD, "REG_QWORD"},
};

const char* HexDigits = "0123456789ABCDEF";

void PutEscaped(std::string& out, std::u16string_view text)
{
    out += '"';
    for (char16_t c : text) {
        if (c >= 0x20 && c < 0x7F && c != u'"' && c != u'%') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            for (int shift = 12; shift >= 0; shift -= 4)
                out += HexDigits[(c >> shift) & 0xF];
        }
    }
    out += '"';
}

std::u16string TextOf(const std::vector<UCHAR>& data)
{
    std::u16string text(data.size() / 2, u'\0');
    // A text value of fewer than two bytes has no unit (and maybe no data).
    if (!text.empty())
        std::memcpy(text.data(), data.data(), text.size() * 2);
    return text;
}

void PutReadable(std::string& out, const StoredValue& v)
{
    if ((v.Type == REG_DWORD && v.Data.size() == 4) || (v.Type == REG_QWORD && v.Data.size() == 8)) {
        unsigned long long n = 0;
        for (size_t i = v.Data.size(); i-- > 0;)
            n = (n << 8) | v.Data[i];
        out += " # " + std::to_string(n);
    } else if (v.Type == REG_SZ || v.Type == REG_EXPAND_SZ || v.Type == REG_MULTI_SZ) {
        std::u16string text = TextOf(v.Data);
        while (!text.empty() && text.back() == u'\0')
            text.pop_back();
        out += " # ";
        PutEscaped(out, text);
    }
}

void PutKey(std::string& out, const Node& node, size_t* keys, size_t* values)
{
    if (node.Volatile)
        return;
    out += "key ";
    PutEscaped(out, FullPath(&node));
    out += '\n';
    ++*keys;
    for (const StoredValue& v : node.Values) {
        out += "value ";
        PutEscaped(out, v.Name);
        out += ' ';
        const char* name = nullptr;
        for (const TypeName& t : TypeNames)
            if (t.Type == v.Type)
                name = t.Name;
        out += name != nullptr ? std::string(name) : std::to_string(v.Type);
        out += ' ';
        if (v.Data.empty())
            out += '-';
        for (UCHAR b : v.Data) {
            out += HexDigits[b >> 4];
            out += HexDigits[b & 0xF];
        }
        PutReadable(out, v);
        out += '\n';
        ++*values;
    }
    for (const auto& [key, child] : node.Children)
        PutKey(out, *child, keys, values);
}

// Reads a quoted, escaped text at line[*at]; advances past it.
bool ReadQuoted(std::string_view line, size_t* at, std::u16string* text)
{
    size_t i = *at;
    if (i >= line.size() || line[i] != '"')
        return false;
    ++i;
    text->clear();
    while (i < line.size() && line[i] != '"') {
        char c = line[i];
        if (c == '%') {
            if (i + 4 >= line.size())
                return false;
            char16_t unit = 0;
            for (size_t k = 1; k <= 4; ++k) {
                const char* d = std::strchr(HexDigits, line[i + k]);
                if (d == nullptr || *d == 0)
                    return false;
                unit = static_cast<char16_t>((unit << 4) | (d - HexDigits));
            }
            text->push_back(unit);
            i += 5;
        } else if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F) {
            text->push_back(static_cast<char16_t>(c));
            ++i;
        } else {
            return false;
        }
    }
    if (i >= line.size())
        return false;
    *at = i + 1;
    return true;
}

std::string_view Token(std::string_view line, size_t* at)
{
    while (*at < line.size() && line[*at] == ' ')
        ++*at;
    size_t start = *at;
    while (*at < line.size() && line[*at] != ' ')
        ++*at;
    return line.substr(start, *at - start);
}

bool ParseType(std::string_view token, ULONG* type)
{
    for (const TypeName& t : TypeNames)
        if (token == t.Name) {
            *type = t.Type;
            return true;
        }
    if (token.empty() || token.size() > 10)
        return false;
    unsigned long long n = 0;
    for (char c : token) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > MAXULONG)
        return false;
    *type = static_cast<ULONG>(n);
    return true;
}

bool ParseHex(std::string_view token, std::vector<UCHAR>* data)
{
    data->clear();
    if (token == "-")
        return true;
    if (token.empty() || token.size() % 2 != 0 || token.size() / 2 > MaxValueDataBytes)
        return false;
    for (size_t i = 0; i < token.size(); i += 2) {
        const char* hi = std::strchr(HexDigits, token[i]);
        const char* lo = std::strchr(HexDigits, token[i + 1]);
        if (hi == nullptr || lo == nullptr || *hi == 0 || *lo == 0)
            return false;
        data->push_back(static_cast<UCHAR>(((hi - HexDigits) << 4) | (lo - HexDigits)));
    }
    return true;
}

bool ParseCount(std::string_view token, size_t* n)
{
    if (token.empty() || token.size() > 12)
        return false;
    *n = 0;
    for (char c : token) {
        if (c < '0' || c > '9')
            return false;
        *n = *n * 10 + static_cast<size_t>(c - '0');
    }
    return true;
}

bool Parse(const std::string& text, std::shared_ptr<Node>* rootOut, std::string* why)
{
    auto root = std::make_shared<Node>();
    root->Name = u"REGISTRY";
    Node* current = nullptr;
    size_t keys = 0, values = 0;
    bool ended = false;
    size_t lineNumber = 0;
    std::istringstream in(text);
    std::string raw;
    auto fail = [&](const char* reason) {
        *why = "line " + std::to_string(lineNumber) + ": " + reason;
        return false;
    };
    while (std::getline(in, raw)) {
        ++lineNumber;
        std::string_view line(raw);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (lineNumber == 1) {
            if (line != Header)
                return fail("not a registry file");
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        if (ended)
            return fail("text after the end line");
        size_t at = 0;
        std::string_view word = Token(line, &at);
        if (word == "key") {
            ++at;
            std::u16string path;
            if (!ReadQuoted(line, &at, &path))
                return fail("bad key path");
            std::vector<std::u16string_view> parts;
            if (!NT_SUCCESS(SplitPath(path, true, &parts)))
                return fail("bad key path");
            Node* node = root.get();
            for (std::u16string_view part : parts) {
                Node* next = Child(node, part);
                node = next != nullptr ? next : AddChild(node, part, false);
            }
            current = node;
            ++keys;
        } else if (word == "value") {
            if (current == nullptr)
                return fail("value before any key");
            ++at;
            StoredValue v;
            if (!ReadQuoted(line, &at, &v.Name) || v.Name.size() > MaxValueNameChars)
                return fail("bad value name");
            if (!ParseType(Token(line, &at), &v.Type))
                return fail("bad value type");
            if (!ParseHex(Token(line, &at), &v.Data))
                return fail("bad value data");
            std::string_view rest = Token(line, &at);
            if (!rest.empty() && rest[0] != '#')
                return fail("unexpected text after the data");
            if (FindValue(current, v.Name) != nullptr)
                return fail("value given twice");
            current->Values.push_back(std::move(v));
            ++values;
        } else if (word == "end") {
            size_t k, n;
            if (!ParseCount(Token(line, &at), &k) || !ParseCount(Token(line, &at), &n))
                return fail("bad end line");
            if (k != keys || n != values)
                return fail("counts differ from the end line");
            ended = true;
        } else {
            return fail("unknown line");
        }
    }
    if (!ended)
        return fail("no end line: the file is incomplete");
    *rootOut = std::move(root);
    return true;
}

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string Serialize(const Node& root)
{
    std::string out(Header);
    out += '\n';
    size_t keys = 0, values = 0;
    PutKey(out, root, &keys, &values);
    out += "end " + std::to_string(keys) + " " + std::to_string(values) + "\n";
    return out;
}

void Save(Store& s)
{
    if (s.File.empty())
        return;
    std::string text = Serialize(*s.Root);
    std::filesystem::path temporary = s.File;
    temporary += ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // No flush to the host's disk: the rename already makes each save whole
    // for every reader (a later machine on the folder, another process), and
    // what a flush adds, surviving the host's own crash, a simulated PC does
    // not need; a flush per change cost whole seconds a test on a busy disk.
    bool ok = fd >= 0 && WriteAll(fd, text);
    int error = errno;
    if (fd >= 0 && ::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temporary.c_str(), s.File.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        ++s.Count.SaveFailures;
        ex::Diagnostic("registry", "cannot write %s: %s", s.File.string().c_str(), std::strerror(error));
        return;
    }
    ++s.Count.Saves;
}

bool Load(Store& s, const std::filesystem::path& file, std::string* why)
{
    std::filesystem::path temporary = file;
    temporary += ".tmp";
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);    // a save that never completed
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        *why = "no registry file";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::shared_ptr<Node> root;
    if (!Parse(text.str(), &root, why))
        return false;
    s.Root = std::move(root);
    return true;
}

}  // namespace reg
