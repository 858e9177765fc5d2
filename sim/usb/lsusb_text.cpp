#include "sim/usb/lsusb_text.h"

#include <cctype>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/usb/descriptor_layout.h"

namespace sim::usb {

namespace {

constexpr uint16_t SuperSpeedBcd = 0x0300;
constexpr uint32_t MilliampsPerUnit = 2;  // bMaxPower below SuperSpeed
constexpr uint32_t SuperSpeedMilliampsPerUnit = 8;
constexpr size_t MaxDescriptorLength = 0xFF;

struct Line {
    size_t number = 0;
    size_t indent = 0;
    std::string_view text;  // without the indent and trailing blanks
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Text as people post it is often decorated: quoted in a mail reply ("> ",
// "> > ") or numbered by a paste site, a forum or `cat -n` ("  12. ",
// "    12\t"). lsusb begins no line with '>', so a quote run goes from every
// line that has one, with one blank after each mark.
std::string_view WithoutQuote(std::string_view raw) {
    size_t i = 0;
    while (i < raw.size() && IsBlank(raw[i])) ++i;
    if (i == raw.size() || raw[i] != '>') return raw;
    while (i < raw.size() && raw[i] == '>') {
        ++i;
        if (i < raw.size() && IsBlank(raw[i])) ++i;
    }
    return raw.substr(i);
}

// A leading line number: digits, at most one of ".:)|", then one blank or the
// line's end. Its value and the length of the prefix.
std::optional<std::pair<uint64_t, size_t>> LeadingNumber(std::string_view raw) {
    size_t i = 0;
    while (i < raw.size() && IsBlank(raw[i])) ++i;
    size_t digits = i;
    uint64_t value = 0;
    while (i < raw.size() && std::isdigit(static_cast<unsigned char>(raw[i])) && i - digits < 9) {
        value = value * 10 + static_cast<uint64_t>(raw[i] - '0');
        ++i;
    }
    if (i == digits) return std::nullopt;
    bool mark = i < raw.size() && (raw[i] == '.' || raw[i] == ':' || raw[i] == ')' || raw[i] == '|');
    if (mark) ++i;
    if (i == raw.size()) return std::make_pair(value, i);
    if (std::isspace(static_cast<unsigned char>(raw[i]))) return std::make_pair(value, i + 1);
    return std::nullopt;
}

// lsusb's own lines may begin with digits (hex dumps), so numbers go only when
// every non-blank line carries one and each is one more than the last.
bool NumberedListing(const std::vector<std::string_view>& raws) {
    std::optional<uint64_t> last;
    size_t numbered = 0;
    for (std::string_view raw : raws) {
        if (raw.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        auto number = LeadingNumber(raw);
        if (!number || (last && number->first != *last + 1)) return false;
        last = number->first;
        ++numbered;
    }
    return numbered > 1;
}

std::vector<Line> SplitLines(std::string_view text) {
    std::vector<std::string_view> raws;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        raws.push_back(WithoutQuote(text.substr(pos, end - pos)));
        if (end == text.size()) break;
        pos = end + 1;
    }
    bool numbered = NumberedListing(raws);
    std::vector<Line> lines;
    size_t number = 0;
    for (std::string_view raw : raws) {
        ++number;
        if (numbered) {
            if (auto n = LeadingNumber(raw)) raw.remove_prefix(n->second);
        }
        size_t indent = 0;
        while (indent < raw.size() && IsBlank(raw[indent])) ++indent;
        size_t last = raw.size();
        while (last > indent && std::isspace(static_cast<unsigned char>(raw[last - 1]))) --last;
        lines.push_back({number, indent, raw.substr(indent, last - indent)});
    }
    return lines;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string_view NextToken(std::string_view& rest) {
    size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\t') ++i;
    std::string_view token = rest.substr(start, i - start);
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    rest.remove_prefix(i);
    return token;
}

bool IsHexByte(std::string_view t) {
    return t.size() == 2 && std::isxdigit(static_cast<unsigned char>(t[0])) &&
           std::isxdigit(static_cast<unsigned char>(t[1]));
}

// Bytes separated by blanks, all of them two hex digits; nullopt otherwise.
std::optional<Bytes> HexBytes(std::string_view rest) {
    Bytes bytes;
    while (true) {
        std::string_view token = NextToken(rest);
        if (token.empty()) break;
        if (!IsHexByte(token)) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(std::stoul(std::string(token), nullptr, 16)));
    }
    return bytes;
}

// Names compared without case and punctuation, a few spellings of
// usbutils releases mapped to the definition's.
std::string Canonical(std::string_view name) {
    std::string n;
    for (char c : name) {
        if (std::isalnum(static_cast<unsigned char>(c))) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    struct Alias {
        const char* printed;
        const char* defined;
    };
    static constexpr Alias Aliases[] = {
        {"iserial", "iserialnumber"}, {"maxpower", "bmaxpower"},   {"tlowersamfreq", "tsamfreq"},
        {"tuppersamfreq", "tsamfreq"}, {"basource", "basourceid"}, {"ieffect", "ieffects"},
    };
    for (const Alias& a : Aliases) {
        if (n == a.printed) return a.defined;
    }
    return n;
}

// The header lines after which this device's configurations are over.
bool EndsConfigurations(std::string_view t) {
    static constexpr std::string_view Ends[] = {"Device Qualifier", "Other Speed Configuration",
                                                "Binary Object Store", "Device Status:",
                                                "Debug descriptor",   "Hub Descriptor:"};
    for (std::string_view e : Ends) {
        if (StartsWith(t, e)) return true;
    }
    return false;
}

// Notes lsusb prints about what it could not do.
bool IsNote(std::string_view t) {
    return StartsWith(t, "Couldn't") || StartsWith(t, "can't") || StartsWith(t, "cannot");
}

// lsusb prints strings as UTF-8; a byte that starts no valid sequence
// becomes U+FFFD.
std::u16string Utf16FromUtf8(std::string_view s) {
    constexpr char16_t Replacement = 0xFFFD;
    std::u16string out;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp = 0;
        size_t n = 0;
        uint32_t least = 0;
        if (c < 0x80) {
            cp = c, n = 1;
        } else if ((c >> 5) == 0x6) {
            cp = c & 0x1F, n = 2, least = 0x80;
        } else if ((c >> 4) == 0xE) {
            cp = c & 0x0F, n = 3, least = 0x800;
        } else if ((c >> 3) == 0x1E) {
            cp = c & 0x07, n = 4, least = 0x10000;
        }
        bool ok = n != 0 && i + n <= s.size();
        for (size_t k = 1; ok && k < n; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            ok = (d >> 6) == 0x2;
            cp = (cp << 6) | (d & 0x3F);
        }
        if (!ok || cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out += Replacement;
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += n;
    }
    return out;
}

// A string descriptor holds at most this many UTF-16 code units.
constexpr size_t MaxStringUnits = (MaxDescriptorLength - 2) / 2;

struct PrintedField {
    size_t line = 0;
    std::string name;   // as printed, without its index
    std::string index;  // "( 1)", "[0]", or empty
    std::string value;  // the value's token
    std::string text;   // what follows it: a string's text, an explanation
};

// "bmaControls( 1)    0x03  Mute": an identifier, an optional index in
// brackets, then the value.
std::optional<PrintedField> ParseFieldLine(std::string_view t, size_t line) {
    size_t i = 0;
    if (t.empty() || !std::isalpha(static_cast<unsigned char>(t[0]))) return std::nullopt;
    while (i < t.size() && std::isalnum(static_cast<unsigned char>(t[i]))) ++i;
    PrintedField f;
    f.line = line;
    f.name = std::string(t.substr(0, i));
    if (i < t.size() && (t[i] == '(' || t[i] == '[')) {
        char close = t[i] == '(' ? ')' : ']';
        size_t end = t.find(close, i);
        if (end == std::string_view::npos) return std::nullopt;
        for (size_t k = i + 1; k < end; ++k) {
            if (t[k] != ' ' && !std::isdigit(static_cast<unsigned char>(t[k]))) return std::nullopt;
        }
        for (size_t k = i + 1; k < end; ++k) {
            if (t[k] != ' ') f.index += t[k];
        }
        i = end + 1;
    }
    if (i < t.size() && t[i] != ' ' && t[i] != '\t') return std::nullopt;
    std::string_view rest = t.substr(i);
    f.value = std::string(NextToken(rest));
    f.text = std::string(rest);
    return f;
}

const std::set<std::string>& KnownFieldNames() {
    static const std::set<std::string> names = [] {
        std::set<std::string> n;
        for (const std::string& name : LayoutFieldNames()) n.insert(Canonical(name));
        for (const char* name : {"MaxPower", "iSerial", "tLowerSamFreq", "tUpperSamFreq"}) n.insert(Canonical(name));
        return n;
    }();
    return names;
}

bool IsField(const PrintedField& f) {
    if (KnownFieldNames().count(Canonical(f.name))) return true;
    return std::islower(static_cast<unsigned char>(f.name[0])) && !f.value.empty() &&
           std::isdigit(static_cast<unsigned char>(f.value[0]));
}

// Width of a field of a descriptor no definition here describes, from the
// letters of its name's prefix (b, bm, i: 1 byte; w, id, bcd: 2; t: 3;
// d, dw: 4).
size_t WidthFromName(std::string_view name) {
    struct Prefix {
        std::string_view text;
        size_t width;
    };
    static constexpr Prefix Prefixes[] = {{"bcd", 2}, {"bma", 1}, {"bm", 1}, {"ba", 1}, {"dw", 4}, {"id", 2},
                                          {"b", 1},   {"w", 2},   {"i", 1},  {"t", 3},  {"d", 4}};
    for (const Prefix& p : Prefixes) {
        if (name.size() > p.text.size() && name.substr(0, p.text.size()) == p.text &&
            std::isupper(static_cast<unsigned char>(name[p.text.size()]))) {
            return p.width;
        }
    }
    return 0;
}

struct Block {
    size_t headerLine = 0;
    std::string header;
    size_t fieldIndent = 0;
    bool indentKnown = false;
    bool skip = false;      // not a descriptor (a report descriptor's items)
    bool tooShort = false;  // lsusb warned that bLength is short of what it printed
    std::vector<PrintedField> fields;
    Bytes hex;  // bytes printed as hex for it
};

// A descriptor rebuilt from its printed fields, and what it named.
struct Placed {
    Bytes bytes;
    size_t score = 0;      // printed names that agree with the layout's
    size_t consumed = 0;   // printed fields placed
    std::string error;
    std::vector<std::pair<uint8_t, std::string>> strings;
};

class Parser {
public:
    DescriptorFileResult Run(std::string_view text);

private:
    bool Fail(size_t line, const std::string& what) {
        result_.error = "line " + std::to_string(line) + ": " + what;
        return false;
    }
    bool ReadValue(const PrintedField& f, FieldKind kind, size_t width, uint64_t* value, std::string* error) const;
    Placed Place(const Block& b, const DescriptorLayout* layout) const;
    bool Finish();
    bool EmitWhole(const Bytes& bytes, size_t line);
    bool Emit(const Bytes& bytes, size_t line);
    void NoteInterface(const Bytes& bytes);
    bool Check();

    DescriptorFileResult result_;
    std::optional<Block> block_;
    InterfaceContext interface_;
    uint16_t bcdUSB_ = 0x0200;
    StringTable strings_;
    size_t deviceLine_ = 0;
    std::vector<size_t> configurationLines_;
    std::optional<UsbSpeed> negotiated_;
    bool qualifier_ = false;
};

bool Parser::ReadValue(const PrintedField& f, FieldKind kind, size_t width, uint64_t* value,
                       std::string* error) const {
    const std::string& v = f.value;
    auto bad = [&] {
        *error = "cannot read the value '" + v + "' of " + f.name;
        return false;
    };
    if (v.empty()) {
        *error = "no value for " + f.name;
        return false;
    }
    auto parse = [](const std::string& digits, int base, uint64_t* out) {
        if (digits.empty() || digits.size() > 16) return false;
        for (char c : digits) {
            if (base == 16 ? !std::isxdigit(static_cast<unsigned char>(c)) : !std::isdigit(static_cast<unsigned char>(c))) {
                return false;
            }
        }
        *out = std::stoull(digits, nullptr, base);
        return true;
    };
    uint64_t x = 0;
    if (StartsWith(v, "0x") || StartsWith(v, "0X")) {
        if (!parse(v.substr(2), 16, &x)) return bad();
    } else if (kind == FieldKind::Bcd) {
        // "2.00", "1.1a": the major release, then two BCD digits.
        size_t dot = v.find('.');
        uint64_t major = 0, minor = 0;
        if (dot == std::string::npos || v.size() != dot + 3 || !parse(v.substr(0, dot), 16, &major) ||
            !parse(v.substr(dot + 1), 16, &minor)) {
            return bad();
        }
        x = (major << 8) | minor;
    } else if (kind == FieldKind::Power) {
        size_t unit = v.find("mA");
        uint64_t ma = 0;
        if (unit == std::string::npos || unit + 2 != v.size() || !parse(v.substr(0, unit), 10, &ma)) return bad();
        x = ma / (bcdUSB_ >= SuperSpeedBcd ? SuperSpeedMilliampsPerUnit : MilliampsPerUnit);
    } else if (!parse(v, 10, &x)) {
        return bad();
    }
    if (width == 0 || width > 4 || x >> (8 * width) != 0) {
        *error = f.name + " " + v + " does not fit its field";
        return false;
    }
    *value = x;
    return true;
}

// The printed fields at the widths the layout gives them, in order: the
// printed layout's offsets. nullptr: widths from the names.
Placed Parser::Place(const Block& b, const DescriptorLayout* layout) const {
    Placed p;
    std::optional<LayoutCursor> cursor;
    if (layout) cursor.emplace(*layout);
    for (const PrintedField& f : b.fields) {
        size_t width = 0;
        FieldKind kind = FieldKind::Number;
        if (cursor) {
            const LayoutField* def = cursor->Next({p.bytes.data(), p.bytes.size()}, &width);
            if (!def) break;
            kind = def->kind;
            if (Canonical(def->name) == Canonical(f.name)) ++p.score;
            if (kind == FieldKind::Opaque) {
                if (p.bytes.size() >= p.bytes[0]) break;  // bLength is the first byte placed
                width = 1;
                if (StartsWith(f.value, "0x") || StartsWith(f.value, "0X")) width = (f.value.size() - 1) / 2;
                kind = FieldKind::Number;
            }
        } else {
            width = WidthFromName(f.name);
            if (Canonical(f.name) == "maxpower") {
                width = 1;
                kind = FieldKind::Power;
            } else if (StartsWith(f.name, "bcd")) {
                kind = FieldKind::Bcd;
            } else if (f.name.size() > 1 && f.name[0] == 'i' && std::isupper(static_cast<unsigned char>(f.name[1]))) {
                kind = FieldKind::StringIndex;
            }
            if (width == 0) {
                p.error = "line " + std::to_string(f.line) + ": cannot read '" + f.name + " " + f.value + "'";
                return p;
            }
        }
        uint64_t value = 0;
        std::string error;
        if (!ReadValue(f, kind, width, &value, &error)) {
            p.error = "line " + std::to_string(f.line) + ": " + error;
            return p;
        }
        for (size_t k = 0; k < width; ++k) p.bytes.push_back(static_cast<uint8_t>(value >> (8 * k)));
        if (kind == FieldKind::StringIndex && value != 0 && !f.text.empty()) {
            p.strings.emplace_back(static_cast<uint8_t>(value), f.text);
        }
        ++p.consumed;
    }
    return p;
}

void Parser::NoteInterface(const Bytes& bytes) {
    if (bytes.size() >= 9 && bytes[1] == DescriptorType::Interface) {
        interface_ = {bytes[5], bytes[6], bytes[7], true};
    }
}

// Some releases print a multi-byte element a byte per line under one index
// ("bmaControls( 0) 0x03", "bmaControls( 0) 0x00"): those lines are one
// value, its bytes in the order printed.
bool MergeBytePerLine(std::vector<PrintedField>& fields, std::string* error) {
    std::vector<PrintedField> merged;
    for (size_t i = 0; i < fields.size();) {
        size_t j = i + 1;
        while (j < fields.size() && !fields[i].index.empty() && fields[j].index == fields[i].index &&
               Canonical(fields[j].name) == Canonical(fields[i].name)) {
            ++j;
        }
        if (j - i == 1) {
            merged.push_back(std::move(fields[i]));
            i = j;
            continue;
        }
        if (j - i > 4) {
            *error = "line " + std::to_string(fields[i].line) + ": " + fields[i].name + "(" + fields[i].index +
                     ") printed " + std::to_string(j - i) + " times";
            return false;
        }
        uint64_t value = 0;
        for (size_t k = i; k < j; ++k) {
            const std::string& v = fields[k].value;
            bool byte = v.size() == 4 && (StartsWith(v, "0x") || StartsWith(v, "0X")) && IsHexByte(v.substr(2));
            if (!byte) {
                *error = "line " + std::to_string(fields[k].line) + ": cannot read the value '" + v + "' of " +
                         fields[k].name + " as one of its bytes";
                return false;
            }
            value |= static_cast<uint64_t>(std::stoul(v.substr(2), nullptr, 16)) << (8 * (k - i));
        }
        char digits[16];
        std::snprintf(digits, sizeof digits, "0x%0*llx", static_cast<int>(2 * (j - i)),
                      static_cast<unsigned long long>(value));
        PrintedField f = std::move(fields[i]);
        f.value = digits;
        merged.push_back(std::move(f));
        i = j;
    }
    fields = std::move(merged);
    return true;
}

bool Parser::Finish() {
    if (!block_) return true;
    Block b = std::move(*block_);
    block_.reset();
    if (b.skip) return true;
    if (b.fields.empty()) {
        // A heading without fields ("Report Descriptors:"), or hex bytes alone.
        return b.hex.empty() || EmitWhole(b.hex, b.headerLine);
    }
    std::string mergeError;
    if (!MergeBytePerLine(b.fields, &mergeError)) {
        result_.error = mergeError;
        return false;
    }
    if (Canonical(b.fields[0].name) != "blength") {
        return Fail(b.fields[0].line, "'" + b.header + "' starts with " + b.fields[0].name + ", not bLength");
    }
    // bLength, bDescriptorType and the subtype are one byte in every layout,
    // as is byte 3 of the format descriptors that depend on it.
    uint64_t head[4] = {};
    for (size_t k = 0; k < 4 && k < b.fields.size(); ++k) {
        std::string error;
        if (!ReadValue(b.fields[k], FieldKind::Number, 1, &head[k], &error) && k < 2) {
            return Fail(b.fields[k].line, error);
        }
    }
    if (b.fields.size() < 2) return Fail(b.headerLine, "'" + b.header + "' has no bDescriptorType");
    // Printed up to its subtype, the rest as hex: byte 3 is the first of them.
    if (b.fields.size() == 3 && !b.hex.empty()) head[3] = b.hex[0];
    uint8_t length = static_cast<uint8_t>(head[0]);
    uint8_t type = static_cast<uint8_t>(head[1]);
    LayoutContext context = ContextOf(interface_);
    UacVersion version = VersionOf(interface_);
    const DescriptorLayout* layout =
        FindLayout(type, static_cast<uint8_t>(head[2]), static_cast<uint8_t>(head[3]), context, version);
    // A release of lsusb that does not know Audio 2.0 prints a 2.0
    // function's descriptors with the 1.0 names: its layout is the printed
    // one, whatever the function's release.
    UacVersion otherVersion = version == UacVersion::Uac2 ? UacVersion::Uac1 : UacVersion::Uac2;
    const DescriptorLayout* other =
        FindLayout(type, static_cast<uint8_t>(head[2]), static_cast<uint8_t>(head[3]), context, otherVersion);
    if (other == layout) other = nullptr;
    if (!layout) std::swap(layout, other);

    Placed placed = Place(b, layout);
    if (other) {
        Placed second = Place(b, other);
        if (second.error.empty() && (!placed.error.empty() || second.score > placed.score)) placed = std::move(second);
    }
    // Only the header every class descriptor begins with needs no layout.
    bool headerOnly = b.fields.size() <= 3;
    for (size_t k = 0; k < b.fields.size() && headerOnly; ++k) {
        static const char* const Header[] = {"blength", "bdescriptortype", "bdescriptorsubtype"};
        headerOnly = Canonical(b.fields[k].name) == Header[k];
    }
    std::string error;
    Bytes bytes;
    if (!placed.error.empty()) {
        error = placed.error;
    } else if (placed.consumed < b.fields.size() && !b.tooShort) {
        const PrintedField& extra = b.fields[placed.consumed];
        error = "line " + std::to_string(extra.line) + ": " + extra.name +
                " lies past the end of the descriptor's layout";
    } else {
        bytes = std::move(placed.bytes);
        bytes.insert(bytes.end(), b.hex.begin(), b.hex.end());
        // Some releases dump the whole descriptor after its first fields.
        if (bytes.size() > length && b.hex.size() == length && b.hex[0] == length && b.hex[1] == type) bytes = b.hex;
        // Past a short bLength lsusb printed bytes of the next descriptor.
        if (bytes.size() > length && b.tooShort) bytes.resize(length);
        if (bytes.size() != length) {
            std::string what = b.hex.empty() ? "the fields make " : "the fields and hex bytes make ";
            error = "line " + std::to_string(b.headerLine) + ": bLength " + std::to_string(length) + ", but " + what +
                    std::to_string(bytes.size()) + " bytes";
        }
    }
    std::string where = "line " + std::to_string(b.headerLine) + ": no definition describes '" + b.header +
                        "' (type " + std::to_string(type) + ")";
    if (!error.empty()) {
        // A class descriptor of a function no definition here covers (video,
        // communications, vendor) cannot be rebuilt from its text, and the
        // audio function does not read it: its length and header stay, the
        // rest is zeros, and the result says so.
        if (layout || context != LayoutContext::None || length < 2) {
            result_.error = error;
            return false;
        }
        bytes.assign(length, 0);
        bytes[0] = length;
        bytes[1] = type;
        if (length > 2) bytes[2] = static_cast<uint8_t>(head[2]);
        result_.notes.push_back(where + " and its fields cannot be read: after its header its bytes are zeros");
        placed.strings.clear();
    } else if (!layout && !headerOnly) {
        result_.notes.push_back(where + ": its field widths come from their names");
    }
    for (const auto& [index, text] : placed.strings) {
        std::u16string t = Utf16FromUtf8(text);
        if (t.size() > MaxStringUnits) {
            return Fail(b.headerLine, "the text of string " + std::to_string(index) + " is longer than the " +
                                          std::to_string(MaxStringUnits) + " characters a string descriptor holds");
        }
        strings_.Set(index, t);
    }
    if (type == DescriptorType::Device && bytes.size() >= 4) bcdUSB_ = GetLe16(&bytes[2]);
    NoteInterface(bytes);
    return Emit(bytes, b.headerLine);
}

bool Parser::EmitWhole(const Bytes& bytes, size_t line) {
    if (bytes.size() < 2 || bytes[0] != bytes.size()) {
        return Fail(line, "hex bytes of a descriptor: bLength " + std::to_string(bytes.empty() ? 0 : bytes[0]) +
                              ", but " + std::to_string(bytes.size()) + " bytes");
    }
    NoteInterface(bytes);
    return Emit(bytes, line);
}

bool Parser::Emit(const Bytes& bytes, size_t line) {
    if (bytes[1] == DescriptorType::Device) {
        if (!result_.device.empty()) return Fail(line, "a second device descriptor");
        result_.device = bytes;
        deviceLine_ = line;
        return true;
    }
    if (bytes[1] == DescriptorType::Configuration) {
        result_.configurations.push_back(bytes);
        configurationLines_.push_back(line);
        interface_ = {};
        return true;
    }
    if (result_.configurations.empty()) return Fail(line, "a descriptor outside any configuration");
    Bytes& c = result_.configurations.back();
    c.insert(c.end(), bytes.begin(), bytes.end());
    return true;
}

// What was rebuilt must be what the device sends: each configuration its
// wTotalLength, the device as many configurations as it says.
bool Parser::Check() {
    for (size_t n = 0; n < result_.configurations.size(); ++n) {
        const Bytes& c = result_.configurations[n];
        size_t total = GetLe16(&c[2]);
        if (total != c.size()) {
            return Fail(configurationLines_[n], "wTotalLength " + std::to_string(total) +
                                                    ", but the configuration's descriptors make " +
                                                    std::to_string(c.size()) + " bytes");
        }
    }
    if (result_.device.size() >= 18 && result_.device[17] != result_.configurations.size()) {
        return Fail(deviceLine_, "bNumConfigurations " + std::to_string(result_.device[17]) + ", but the text shows " +
                                     std::to_string(result_.configurations.size()) + " configurations");
    }
    return true;
}

std::optional<UsbSpeed> NegotiatedSpeed(std::string_view t) {
    if (Contains(t, "High Speed") || Contains(t, "SuperSpeed") || Contains(t, "480")) return UsbSpeed::High;
    if (Contains(t, "Full Speed") || Contains(t, "Low Speed") || Contains(t, "12Mbps")) return UsbSpeed::Full;
    return std::nullopt;
}

// The device to read: the first with an audio interface, as a dump of every
// device on a machine begins with its root hubs; else the first. Its lines
// start at its "Bus ... ID" line when it has one.
struct ChosenDevice {
    size_t header = 0;  // its "Device Descriptor:" line
    size_t start = 0;
    size_t devices = 0;
    bool audio = false;
};

ChosenDevice ChooseDevice(const std::vector<Line>& lines) {
    std::vector<size_t> headers;
    std::optional<size_t> audio;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view t = lines[i].text;
        if (t == "Device Descriptor:") headers.push_back(i);
        if (headers.empty() || audio) continue;
        std::string_view rest = t;
        if (NextToken(rest) == "bInterfaceClass" && NextToken(rest) == "1") audio = headers.back();
        if (StartsWith(t, "AudioControl Interface Descriptor:")) audio = headers.back();
    }
    ChosenDevice c;
    c.devices = headers.size();
    c.audio = audio.has_value();
    c.header = audio ? *audio : headers.empty() ? lines.size() : headers.front();
    c.start = c.header;
    for (size_t k = c.header; k-- > 0;) {
        if (lines[k].text == "Device Descriptor:") break;
        if (lines[k].indent == 0 && StartsWith(lines[k].text, "Bus ") && Contains(lines[k].text, " ID ")) {
            c.start = k;
            break;
        }
    }
    return c;
}

DescriptorFileResult Parser::Run(std::string_view text) {
    enum class State { Before, In, After } state = State::Before;
    std::vector<Line> lines = SplitLines(text);
    ChosenDevice chosen = ChooseDevice(lines);
    if (chosen.devices > 1) {
        result_.notes.push_back("line " + std::to_string(lines[chosen.header].number) + ": the text shows " +
                                std::to_string(chosen.devices) + " devices; this one, the first " +
                                (chosen.audio ? "with an audio interface" : "of them") + ", is read");
    }
    for (size_t at = 0; at < lines.size(); ++at) {
        const Line& line = lines[at];
        std::string_view t = line.text;
        if (t.empty()) continue;
        if (at < chosen.start) continue;  // another device's lines
        if (StartsWith(t, "Negotiated speed:")) {
            if (state != State::After) negotiated_ = NegotiatedSpeed(t);
            continue;
        }
        bool deviceHeader = t == "Device Descriptor:";
        if (state == State::Before) {
            if (deviceHeader) {
                state = State::In;
                block_ = Block{line.number, std::string(t)};
            }
            continue;
        }
        // The next device's dump.
        if (deviceHeader || (line.indent == 0 && StartsWith(t, "Bus ") && Contains(t, " ID "))) break;
        if (state == State::After) continue;
        if (EndsConfigurations(t)) {
            if (StartsWith(t, "Device Qualifier")) qualifier_ = true;
            if (!Finish()) return result_;
            state = State::After;
            continue;
        }
        if (IsNote(t)) continue;
        if (StartsWith(t, "Warning:")) {
            // "Junk at end of descriptor (N bytes):" comes with hex lines of
            // its own, or has them after a colon on the line; after "too
            // short" lsusb printed past bLength.
            if (block_ && Contains(t, "too short")) block_->tooShort = true;
            std::string_view w = t.substr(std::string_view("Warning:").size());
            size_t colon = w.find(':');
            std::optional<Bytes> hex;
            if (colon != std::string_view::npos) hex = HexBytes(w.substr(colon + 1));
            if (!hex || hex->empty()) continue;
            if (Contains(w, "Junk")) {
                if (!block_ || block_->skip || block_->fields.empty()) {
                    Fail(line.number, "hex bytes outside any descriptor");
                    return result_;
                }
                block_->hex.insert(block_->hex.end(), hex->begin(), hex->end());
            } else if (Contains(w, "nrecognized")) {
                if (!Finish() || !EmitWhole(*hex, line.number)) return result_;
            }
            continue;
        }
        // A processing unit's process-specific bytes, as older releases print them.
        if (StartsWith(t, "Process-Specific")) {
            std::optional<Bytes> hex = HexBytes(t.substr(std::string_view("Process-Specific").size()));
            if (!hex || !block_ || block_->skip || block_->fields.empty()) {
                Fail(line.number, "cannot read '" + std::string(t) + "'");
                return result_;
            }
            block_->hex.insert(block_->hex.end(), hex->begin(), hex->end());
            continue;
        }
        // Hex bytes after a label, in the descriptor's place or as its tail.
        if (size_t colon = t.find(':'); colon != std::string_view::npos && colon + 1 < t.size()) {
            std::string_view label = t.substr(0, colon);
            std::optional<Bytes> hex = HexBytes(t.substr(colon + 1));
            if (hex && !hex->empty()) {
                bool tail = Contains(label, "junk at descriptor end") || Contains(label, "Invalid desc subtype") ||
                            Contains(label, "Invalid desc format type");
                if (tail) {
                    if (!block_ || block_->skip || block_->fields.empty()) {
                        Fail(line.number, "hex bytes outside any descriptor");
                        return result_;
                    }
                    block_->hex.insert(block_->hex.end(), hex->begin(), hex->end());
                    continue;
                }
                // "** UNRECOGNIZED:", "INTERFACE CLASS:", "ENDPOINT CLASS:": a
                // descriptor lsusb could not read, whole.
                if (!Finish() || !EmitWhole(*hex, line.number)) return result_;
                continue;
            }
        }
        if (std::optional<Bytes> hex = HexBytes(t); hex && !hex->empty()) {
            if (block_ && block_->skip) continue;
            if (!block_ || block_->fields.empty()) {
                Fail(line.number, "hex bytes outside any descriptor");
                return result_;
            }
            block_->hex.insert(block_->hex.end(), hex->begin(), hex->end());
            continue;
        }
        bool deeper = block_ && block_->indentKnown && line.indent > block_->fieldIndent;
        // A class descriptor's heading sits deeper than the interface's
        // fields ("HID Device Descriptor:"); other deeper text explains.
        bool heading = t.back() == ':' && (!deeper || Contains(t, "Descriptor") || Contains(t, "Association"));
        if (heading || StartsWith(t, "Report Descriptor")) {
            if (!Finish()) return result_;
            block_ = Block{line.number, std::string(t)};
            block_->skip = StartsWith(t, "Report Descriptor");
            continue;
        }
        if (block_ && block_->skip) continue;
        if (deeper) continue;  // text explaining the value above
        std::optional<PrintedField> field = ParseFieldLine(t, line.number);
        if (field && IsField(*field)) {
            if (!block_) {
                Fail(line.number, "cannot read '" + std::string(t) + "'");
                return result_;
            }
            if (!block_->indentKnown) {
                block_->indentKnown = true;
                block_->fieldIndent = line.indent;
            }
            block_->fields.push_back(std::move(*field));
            continue;
        }
        if (std::isdigit(static_cast<unsigned char>(t[0]))) {
            Fail(line.number, "cannot read '" + std::string(t) + "'");
            return result_;
        }
        // Text: "(Bus Powered)", "Left Front (L)", "** UNAVAILABLE **".
    }
    if (state == State::Before) {
        result_.error = "no \"Device Descriptor:\" block";
        return result_;
    }
    if (!Finish()) return result_;
    if (result_.configurations.empty()) {
        result_.error = "no configuration descriptor";
        return result_;
    }
    if (!Check()) return result_;
    // A device qualifier says the device runs at high speed; otherwise what
    // the host negotiated, or full speed below USB 2.0.
    if (qualifier_) {
        result_.speed = UsbSpeed::High;
    } else if (negotiated_) {
        result_.speed = negotiated_;
    } else if (result_.device.size() >= 4 && GetLe16(&result_.device[2]) < 0x0200) {
        result_.speed = UsbSpeed::Full;
    }
    result_.bytes = result_.device;
    for (const Bytes& c : result_.configurations) result_.bytes.insert(result_.bytes.end(), c.begin(), c.end());
    if (!strings_.strings.empty()) result_.strings = strings_;
    result_.ok = true;
    return result_;
}

}  // namespace

namespace {

// Text copied from a web page carries no-break spaces where lsusb printed
// blanks (forums render indents as &nbsp;): U+00A0 and U+202F in UTF-8, and
// a 0xA0 byte that continues no UTF-8 character, as a Latin-1 page saves
// it, read as blanks.
std::string WithPlainBlanks(std::string_view text) {
    std::string plain;
    plain.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto at = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
        if (at(i) == 0xC2 && at(i + 1) == 0xA0) {
            plain += ' ';
            i += 1;
        } else if (at(i) == 0xE2 && at(i + 1) == 0x80 && at(i + 2) == 0xAF) {
            plain += ' ';
            i += 2;
        } else if (at(i) == 0xA0 && (plain.empty() || static_cast<unsigned char>(plain.back()) < 0x80)) {
            plain += ' ';
        } else {
            plain += text[i];
        }
    }
    return plain;
}

}  // namespace

bool LooksLikeLsusbText(std::string_view text) {
    std::string plain = WithPlainBlanks(text);
    return (plain.find("Device Descriptor:") != std::string::npos ||
            plain.find("Configuration Descriptor:") != std::string::npos) &&
           plain.find("bLength") != std::string::npos;
}

DescriptorFileResult ParseLsusbText(std::string_view text) {
    std::string plain = WithPlainBlanks(text);
    return Parser().Run(plain);
}

}  // namespace sim::usb
