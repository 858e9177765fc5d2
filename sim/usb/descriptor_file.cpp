#include "sim/usb/descriptor_file.h"

#include "sim/usb/lsusb_text.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace sim::usb {

namespace {

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool IsSeparator(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == ',' || c == ':' || c == ';' || c == '{' || c == '}';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

std::string Describe(size_t line, std::string_view what, std::string_view token) {
    return "line " + std::to_string(line) + ": " + std::string(what) + " '" + std::string(token) + "'";
}

std::string Hex(uint64_t value) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(value));
    return buf;
}

DescriptorFileResult Fail(std::string error) {
    DescriptorFileResult r;
    r.error = std::move(error);
    return r;
}

// Strips comments (#, //, and /* */ also across lines) and a |...| column;
// an unclosed '|' is an error.
std::optional<std::string> CleanLine(std::string_view line, size_t lineNumber, bool& inComment, std::string& error) {
    std::string out;
    bool inColumn = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (inComment) {
            if (c == '*' && i + 1 < line.size() && line[i + 1] == '/') {
                inComment = false;
                ++i;
                out.push_back(' ');
            }
            continue;
        }
        if (!inColumn && c == '/' && i + 1 < line.size() && line[i + 1] == '*') {
            inComment = true;
            ++i;
            continue;
        }
        if (!inColumn && (c == '#' || (c == '/' && i + 1 < line.size() && line[i + 1] == '/'))) break;
        if (c == '|') {
            inColumn = !inColumn;
            out.push_back(' ');
            continue;
        }
        if (!inColumn) out.push_back(c);
    }
    if (inColumn) {
        error = "line " + std::to_string(lineNumber) + ": unclosed '|' column";
        return std::nullopt;
    }
    return out;
}

// A C initializer's declaration ("static const uint8_t desc[] = {", as
// firmware sources and xxd -i print them) goes, up to its brace; any other
// assignment ("unsigned int desc_len = 300;") is not bytes at all. Hex dumps
// never hold '='.
void DropDeclaration(std::string& line) {
    size_t equals = line.find('=');
    if (equals == std::string::npos) return;
    size_t brace = line.find('{', equals);
    line.erase(0, brace == std::string::npos ? line.size() : brace + 1);
}

// A line as xxd prints it: an offset of eight or more digits, ':', groups
// of whole bytes apart by single blanks, two blanks, and the bytes as
// characters, exactly one per byte. That column may hold anything, so the
// line is read apart before any comment is stripped.
std::optional<std::pair<uint64_t, Bytes>> XxdLine(std::string_view raw) {
    while (!raw.empty() && (raw.back() == '\r')) raw.remove_suffix(1);
    size_t i = 0;
    uint64_t offset = 0;
    while (i < raw.size() && IsHexDigit(raw[i])) offset = offset * 16 + static_cast<uint64_t>(HexValue(raw[i++]));
    if (i < 8 || i > 16 || i + 1 >= raw.size() || raw[i] != ':' || raw[i + 1] != ' ') return std::nullopt;
    i += 2;
    Bytes bytes;
    while (i < raw.size() && IsHexDigit(raw[i])) {
        size_t start = i;
        while (i < raw.size() && IsHexDigit(raw[i])) ++i;
        if ((i - start) % 2 != 0) return std::nullopt;
        for (size_t k = start; k < i; k += 2)
            bytes.push_back(static_cast<uint8_t>(HexValue(raw[k]) * 16 + HexValue(raw[k + 1])));
        if (i + 1 < raw.size() && raw[i] == ' ' && IsHexDigit(raw[i + 1])) ++i;
    }
    // The column is the line's last characters, one a byte (a blank among
    // them for 0x20), after two blanks at least.
    if (bytes.empty() || raw.size() < i + 2 + bytes.size()) return std::nullopt;
    for (size_t k = i; k < raw.size() - bytes.size(); ++k)
        if (raw[k] != ' ') return std::nullopt;
    return std::make_pair(offset, bytes);
}

// A leading offset: hex digits (optionally "0x") then ':' and a blank or the
// end, or four or more digits then a blank.
std::optional<uint64_t> LeadingOffset(std::string& line) {
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    if (i + 1 < line.size() && line[i] == '0' && (line[i + 1] == 'x' || line[i + 1] == 'X')) i += 2;
    size_t digits = i;
    while (i < line.size() && IsHexDigit(line[i])) ++i;
    size_t count = i - digits;
    if (count == 0 || count > 12) return std::nullopt;
    bool colon = i < line.size() && line[i] == ':' &&
                 (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t' || line[i + 1] == '\r');
    bool wide = count >= 4 && (i == line.size() || line[i] == ' ' || line[i] == '\t');
    if (!colon && !wide) return std::nullopt;
    uint64_t value = 0;
    for (size_t k = digits; k < i; ++k) value = value * 16 + static_cast<uint64_t>(HexValue(line[k]));
    line.erase(start, (colon ? i + 1 : i) - start);
    return value;
}

}  // namespace

DescriptorFileResult ParseHexText(std::string_view text) {
    DescriptorFileResult result;
    std::optional<uint64_t> base;
    bool inComment = false;
    bool plainRun = false;
    size_t lineNumber = 0;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view raw = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNumber;

        // The first offset may start anywhere (a dump of part of a device's
        // descriptors); later ones must not skip or repeat bytes.
        auto follows = [&](uint64_t offset) {
            if (!base) base = offset;
            return offset == *base + result.bytes.size();
        };
        auto skipped = [&](uint64_t offset) {
            return Fail("line " + std::to_string(lineNumber) + ": offset " + Hex(offset) + " does not follow the " +
                        std::to_string(result.bytes.size()) + " bytes read so far");
        };
        if (!inComment) {
            if (auto xxd = XxdLine(raw)) {
                if (!follows(xxd->first)) return skipped(xxd->first);
                result.bytes.insert(result.bytes.end(), xxd->second.begin(), xxd->second.end());
                if (end == text.size()) break;
                continue;
            }
        }

        std::string error;
        std::optional<std::string> cleaned = CleanLine(raw, lineNumber, inComment, error);
        if (!cleaned) return Fail(error);
        std::string line = *cleaned;
        DropDeclaration(line);

        // After a run of bytes (xxd -p), a short last line is bytes, not an
        // offset.
        if (std::optional<uint64_t> offset = plainRun ? std::nullopt : LeadingOffset(line)) {
            if (!follows(*offset)) return skipped(*offset);
        }

        size_t i = 0;
        while (i < line.size()) {
            if (IsSeparator(line[i])) {
                ++i;
                continue;
            }
            size_t start = i;
            while (i < line.size() && !IsSeparator(line[i])) ++i;
            std::string_view token(line.data() + start, i - start);
            std::string_view digits = token;
            if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
                digits.remove_prefix(2);
            }
            bool hex = !digits.empty();
            for (char c : digits) hex = hex && IsHexDigit(c);
            // A run of bytes without blanks (xxd -p prints 30 a line; its
            // last line may be shorter): six digits or more, an even count,
            // no prefix. Four digits alone could be a 16-bit word in either
            // byte order, so they are bytes only after such a run.
            bool run = hex && digits.size() == token.size() && digits.size() % 2 == 0 &&
                       (digits.size() >= 6 || (digits.size() == 4 && plainRun));
            if (run) {
                plainRun = true;
                for (size_t k = 0; k < digits.size(); k += 2)
                    result.bytes.push_back(static_cast<uint8_t>(HexValue(digits[k]) * 16 + HexValue(digits[k + 1])));
                continue;
            }
            if (!hex || digits.size() > 2) return Fail(Describe(lineNumber, "not a hex byte", token));
            int value = 0;
            for (char c : digits) value = value * 16 + HexValue(c);
            result.bytes.push_back(static_cast<uint8_t>(value));
        }
        if (end == text.size()) break;
    }
    if (result.bytes.empty()) return Fail("no bytes in the text");
    result.ok = true;
    return result;
}

DescriptorFileResult ReadDescriptorFile(const std::string& path, DescriptorFileFormat format) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail("cannot open " + path);
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Fail("cannot read " + path);
    if (data.empty()) return Fail(path + " is empty");

    if (format == DescriptorFileFormat::Auto) {
        format = DescriptorFileFormat::HexText;
        for (char c : data) {
            // Bytes from 0x80 up are text too: lsusb prints strings and
            // vendor names in UTF-8.
            unsigned char u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\n' && c != '\r' && c != '\t') || u == 0x7F) {
                format = DescriptorFileFormat::Binary;
                break;
            }
        }
    }
    if (format == DescriptorFileFormat::HexText) {
        std::string_view text(data.data(), data.size());
        DescriptorFileResult r = LooksLikeLsusbText(text) ? ParseLsusbText(text) : ParseHexText(text);
        if (!r.ok) r.error = path + ": " + r.error;
        return r;
    }
    DescriptorFileResult r;
    r.ok = true;
    r.bytes.assign(data.begin(), data.end());
    return r;
}

}  // namespace sim::usb
