#include "sim/usb/lsusb_text.h"

#include <cctype>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim::usb {

namespace {

constexpr uint8_t DeviceType = DescriptorType::Device;
constexpr uint8_t ConfigurationType = DescriptorType::Configuration;
constexpr uint16_t SuperSpeedBcd = 0x0300;
constexpr uint32_t MilliampsPerUnit = 2;            // bMaxPower below SuperSpeed
constexpr uint32_t SuperSpeedMilliampsPerUnit = 8;

struct Line {
    size_t number = 0;
    size_t indent = 0;
    std::string_view text;  // without the indent and trailing blanks
};

std::vector<Line> SplitLines(std::string_view text) {
    std::vector<Line> lines;
    size_t number = 0;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view raw = text.substr(pos, end - pos);
        ++number;
        size_t indent = 0;
        while (indent < raw.size() && (raw[indent] == ' ' || raw[indent] == '\t')) ++indent;
        size_t last = raw.size();
        while (last > indent && std::isspace(static_cast<unsigned char>(raw[last - 1]))) --last;
        lines.push_back({number, indent, raw.substr(indent, last - indent)});
        if (end == text.size()) break;
        pos = end + 1;
    }
    return lines;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string_view NextToken(std::string_view& rest) {
    size_t i = 0;
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t start = i;
    while (i < rest.size() && rest[i] != ' ') ++i;
    std::string_view token = rest.substr(start, i - start);
    while (i < rest.size() && rest[i] == ' ') ++i;
    rest.remove_prefix(i);
    return token;
}

bool IsHexByte(std::string_view t) {
    return t.size() == 2 && std::isxdigit(static_cast<unsigned char>(t[0])) &&
           std::isxdigit(static_cast<unsigned char>(t[1]));
}

// "label: 07 24 01 ..." (two or more hex bytes after a colon): bytes lsusb
// dumped because it could not parse them.
std::optional<Bytes> HexDump(std::string_view text) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(colon + 1);
    Bytes bytes;
    while (!rest.empty()) {
        std::string_view token = NextToken(rest);
        if (token.empty()) break;
        if (!IsHexByte(token)) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(std::stoul(std::string(token), nullptr, 16)));
    }
    if (bytes.size() < 2) return std::nullopt;
    return bytes;
}

// A field name: the letters of its prefix then a capital ("bLength",
// "wTotalLength", "bmaControls"), optionally followed by an index in
// brackets; "MaxPower" is the one name lsusb prints differently.
struct FieldName {
    std::string name;
    size_t width = 0;  // of a decimal value
    bool bcd = false;
    bool power = false;
};

std::optional<FieldName> ParseFieldName(std::string_view& rest) {
    size_t i = 0;
    while (i < rest.size() && std::isalnum(static_cast<unsigned char>(rest[i]))) ++i;
    std::string name(rest.substr(0, i));
    if (name.empty()) return std::nullopt;
    // "( 1)" or "[ 0]" after the name.
    size_t j = i;
    if (j < rest.size() && (rest[j] == '(' || rest[j] == '[')) {
        char close = rest[j] == '(' ? ')' : ']';
        size_t end = rest.find(close, j);
        if (end == std::string_view::npos) return std::nullopt;
        for (size_t k = j + 1; k < end; ++k) {
            if (rest[k] != ' ' && !std::isdigit(static_cast<unsigned char>(rest[k]))) return std::nullopt;
        }
        j = end + 1;
    }
    if (j < rest.size() && rest[j] != ' ') return std::nullopt;
    FieldName f;
    f.name = name;
    if (name == "MaxPower") {
        f.power = true;
        f.width = 1;
    } else {
        struct Prefix {
            const char* text;
            size_t width;
        };
        // Longest first: "bma" before "bm" before "b".
        static constexpr Prefix Prefixes[] = {{"bcd", 2}, {"bma", 1}, {"bm", 1}, {"ba", 1}, {"dw", 4}, {"id", 2},
                                              {"b", 1},   {"w", 2},   {"i", 1},  {"t", 3},  {"d", 4}};
        for (const Prefix& p : Prefixes) {
            size_t n = std::char_traits<char>::length(p.text);
            if (name.size() > n && name.compare(0, n, p.text) == 0 &&
                std::isupper(static_cast<unsigned char>(name[n]))) {
                f.width = p.width;
                f.bcd = std::string_view(p.text) == "bcd";
                break;
            }
        }
        if (f.width == 0) return std::nullopt;
    }
    rest.remove_prefix(j);
    return f;
}

struct Block {
    size_t headerLine = 0;
    size_t fieldIndent = 0;  // set by the first field
    Bytes bytes;
    std::optional<Bytes> dumped;  // the bytes lsusb printed as hex instead
};

class Parser {
public:
    DescriptorFileResult Run(std::string_view text);

private:
    bool Fail(size_t line, const std::string& what) {
        result_.error = "line " + std::to_string(line) + ": " + what;
        return false;
    }
    bool Field(const Line& line, std::string_view rest);
    bool Finish();
    bool Emit(const Bytes& bytes, size_t line);

    DescriptorFileResult result_;
    std::optional<Block> block_;
    bool haveConfiguration_ = false;
    uint16_t bcdUSB_ = 0x0200;
    StringTable strings_;
};

bool Parser::Field(const Line& line, std::string_view rest) {
    std::optional<FieldName> name = ParseFieldName(rest);
    if (!name) return Fail(line.number, "cannot read '" + std::string(line.text) + "'");
    std::string_view value = NextToken(rest);
    if (value.empty()) return Fail(line.number, "no value for " + name->name);
    uint64_t v = 0;
    size_t width = name->width;
    try {
        if (name->bcd) {
            // "2.00": major, then two BCD digits.
            size_t dot = value.find('.');
            if (dot == std::string_view::npos || value.size() != dot + 3) throw std::invalid_argument("bcd");
            uint64_t major = std::stoul(std::string(value.substr(0, dot)), nullptr, 16);
            uint64_t minor = std::stoul(std::string(value.substr(dot + 1)), nullptr, 16);
            v = (major << 8) | minor;
        } else if (name->power) {
            size_t unit = value.find("mA");
            if (unit == std::string_view::npos) throw std::invalid_argument("power");
            uint64_t ma = std::stoul(std::string(value.substr(0, unit)));
            v = ma / (bcdUSB_ >= SuperSpeedBcd ? SuperSpeedMilliampsPerUnit : MilliampsPerUnit);
        } else if (StartsWith(value, "0x") || StartsWith(value, "0X")) {
            std::string digits(value.substr(2));
            size_t used = 0;
            v = std::stoull(digits, &used, 16);
            if (used != digits.size() || digits.empty()) throw std::invalid_argument("hex");
            width = (digits.size() + 1) / 2;
        } else {
            std::string digits(value);
            size_t used = 0;
            v = std::stoull(digits, &used, 10);
            if (used != digits.size()) throw std::invalid_argument("decimal");
        }
    } catch (const std::exception&) {
        return Fail(line.number, "cannot read the value '" + std::string(value) + "' of " + name->name);
    }
    if (width > 4 || v >> (8 * width) != 0) {
        return Fail(line.number, name->name + " " + std::string(value) + " does not fit its field");
    }
    for (size_t b = 0; b < width; ++b) block_->bytes.push_back(static_cast<uint8_t>(v >> (8 * b)));
    if (name->name == "bcdUSB") bcdUSB_ = static_cast<uint16_t>(v);
    // "iProduct 2 USB Audio": the device's string 2.
    bool index = name->name.size() > 1 && name->name[0] == 'i' && std::isupper(static_cast<unsigned char>(name->name[1]));
    if (index && v != 0 && !rest.empty()) {
        std::u16string text;
        for (char c : rest) text += static_cast<char16_t>(static_cast<unsigned char>(c));
        strings_.Set(static_cast<uint8_t>(v), text);
    }
    return true;
}

bool Parser::Emit(const Bytes& bytes, size_t line) {
    if (bytes.size() < 2) return true;
    if (bytes[1] == DeviceType) {
        if (!result_.device.empty()) return Fail(line, "a second device descriptor");
        result_.device = bytes;
        return true;
    }
    if (bytes[1] == ConfigurationType) {
        result_.configurations.push_back(bytes);
        haveConfiguration_ = true;
        return true;
    }
    if (!haveConfiguration_) return Fail(line, "a descriptor outside any configuration");
    Bytes& c = result_.configurations.back();
    c.insert(c.end(), bytes.begin(), bytes.end());
    return true;
}

bool Parser::Finish() {
    if (!block_) return true;
    Block b = std::move(*block_);
    block_.reset();
    if (b.dumped) return Emit(*b.dumped, b.headerLine);
    if (b.bytes.empty()) return true;  // a heading without fields ("Report Descriptors:")
    if (b.bytes[0] != b.bytes.size()) {
        return Fail(b.headerLine, "bLength " + std::to_string(b.bytes[0]) + ", but the fields make " +
                                      std::to_string(b.bytes.size()) + " bytes");
    }
    return Emit(b.bytes, b.headerLine);
}

DescriptorFileResult Parser::Run(std::string_view text) {
    bool inDevice = false;
    for (const Line& line : SplitLines(text)) {
        if (line.text.empty()) continue;
        if (line.indent == 0) {
            if (line.text == "Device Descriptor:") {
                if (inDevice) break;  // the next device
                inDevice = true;
                block_ = Block{line.number, 0, {}, {}};
                continue;
            }
            if (!inDevice) continue;  // "Bus 001 Device 004: ID ...", notes
            // After the configurations: qualifier, status, BOS. Only a
            // high-speed device has a qualifier to show.
            if (StartsWith(line.text, "Device Qualifier")) result_.speed = UsbSpeed::High;
            break;
        }
        if (!inDevice) continue;
        std::string_view t = line.text;
        if (StartsWith(t, "Warning:") || StartsWith(t, "Couldn't") || StartsWith(t, "can't")) continue;
        if (std::optional<Bytes> dump = HexDump(t)) {
            bool labelled = t.find("UNRECOGNIZED") != std::string_view::npos;
            if (block_ && !labelled && !block_->bytes.empty() && (*dump)[0] == block_->bytes[0]) {
                block_->dumped = *dump;  // the whole of the block's descriptor
                continue;
            }
            if (!Finish()) return result_;
            if (!Emit(*dump, line.number)) return result_;
            continue;
        }
        if (t.back() == ':' && t.find("  ") == std::string_view::npos) {
            if (!Finish()) return result_;
            block_ = Block{line.number, 0, {}, {}};
            continue;
        }
        if (!block_) {
            Fail(line.number, "cannot read '" + std::string(t) + "'");
            return result_;
        }
        // Deeper than the block's fields: text explaining the value above.
        if (block_->fieldIndent != 0 && line.indent > block_->fieldIndent) continue;
        bool field = std::islower(static_cast<unsigned char>(t[0])) || StartsWith(t, "MaxPower");
        if (!field) {
            if (block_->fieldIndent != 0 && line.indent >= block_->fieldIndent) {
                Fail(line.number, "cannot read '" + std::string(t) + "'");
                return result_;
            }
            continue;
        }
        if (block_->fieldIndent == 0) block_->fieldIndent = line.indent;
        if (!Field(line, t)) return result_;
    }
    if (!inDevice) {
        result_.error = "no \"Device Descriptor:\" block";
        return result_;
    }
    if (!Finish()) return result_;
    if (result_.configurations.empty()) {
        result_.error = "no configuration descriptor";
        return result_;
    }
    if (result_.device.size() >= 4 && GetLe16(&result_.device[2]) < 0x0200) result_.speed = UsbSpeed::Full;
    result_.bytes = result_.device;
    for (const Bytes& c : result_.configurations) result_.bytes.insert(result_.bytes.end(), c.begin(), c.end());
    if (!strings_.strings.empty()) result_.strings = strings_;
    result_.ok = true;
    return result_;
}

}  // namespace

bool LooksLikeLsusbText(std::string_view text) {
    return (text.find("Device Descriptor:") != std::string_view::npos ||
            text.find("Configuration Descriptor:") != std::string_view::npos) &&
           text.find("bLength") != std::string_view::npos;
}

DescriptorFileResult ParseLsusbText(std::string_view text) { return Parser().Run(text); }

}  // namespace sim::usb
