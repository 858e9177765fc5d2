// SDDL to the self-relative binary security descriptor, for the subset that
// <sddl.h> describes: a DACL of allow and deny ACEs.
#include <sddl.h>
#include <windows.h>

#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "win32/win32.h"

namespace {

// The binary layout of the platform.
constexpr UCHAR SecurityDescriptorRevision = 1;
constexpr USHORT SeDaclPresent = 0x0004;
constexpr USHORT SeDaclAutoInheritReq = 0x0100;
constexpr USHORT SeDaclAutoInherited = 0x0400;
constexpr USHORT SeDaclProtected = 0x1000;
constexpr USHORT SeSelfRelative = 0x8000;
constexpr UCHAR AclRevision = 2;
constexpr UCHAR AccessAllowedAceType = 0;
constexpr UCHAR AccessDeniedAceType = 1;
constexpr UCHAR SidRevision = 1;
constexpr size_t DescriptorHeaderBytes = 20;    // revision, control, four offsets
constexpr size_t AclHeaderBytes = 8;
constexpr size_t AceHeaderBytes = 8;            // type, flags, size, mask
constexpr size_t MaxSubAuthorities = 15;

struct Sid {
    uint64_t Authority;             // 48 bits
    std::vector<ULONG> SubAuthorities;
};

struct Ace {
    UCHAR Type;
    UCHAR Flags;
    ACCESS_MASK Mask;
    Sid Trustee;
};

struct SidAlias {
    std::u16string_view Name;
    uint64_t Authority;
    std::initializer_list<ULONG> SubAuthorities;
};

const SidAlias SidAliases[] = {
    {u"WD", 1, {0}},            // Everyone
    {u"AU", 5, {11}},           // Authenticated Users
    {u"SY", 5, {18}},           // Local System
    {u"BA", 5, {32, 544}},      // Administrators
};

struct RightAlias {
    std::u16string_view Name;
    ACCESS_MASK Mask;
};

constexpr RightAlias RightAliases[] = {
    {u"GA", GENERIC_ALL},
    {u"GR", GENERIC_READ},
    {u"GW", GENERIC_WRITE},
    {u"GX", GENERIC_EXECUTE},
};

struct FlagAlias {
    std::u16string_view Name;
    UCHAR Flag;
};

constexpr FlagAlias AceFlagAliases[] = {
    {u"OI", 0x01}, {u"CI", 0x02}, {u"NP", 0x04}, {u"IO", 0x08}, {u"ID", 0x10},
};

bool ParseNumber(std::u16string_view text, uint64_t limit, uint64_t* value)
{
    int base = 10;
    if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return false;
    uint64_t v = 0;
    for (char16_t c : text) {
        int digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            return false;
        v = v * uint64_t(base) + uint64_t(digit);
        if (v > limit)
            return false;
    }
    *value = v;
    return true;
}

bool ParseSid(std::u16string_view text, Sid* sid)
{
    for (const SidAlias& alias : SidAliases)
        if (text == alias.Name) {
            sid->Authority = alias.Authority;
            sid->SubAuthorities.assign(alias.SubAuthorities.begin(), alias.SubAuthorities.end());
            return true;
        }
    // S-1-<authority>-<sub>...
    if (text.size() < 4 || text.substr(0, 4) != u"S-1-")
        return false;
    text.remove_prefix(4);
    std::vector<uint64_t> parts;
    while (!text.empty()) {
        size_t dash = text.find(u'-');
        uint64_t v = 0;
        if (!ParseNumber(text.substr(0, dash), parts.empty() ? 0xFFFFFFFFFFFFull : 0xFFFFFFFFull, &v))
            return false;
        parts.push_back(v);
        if (dash == std::u16string_view::npos)
            break;
        text.remove_prefix(dash + 1);
        if (text.empty())
            return false;
    }
    if (parts.empty() || parts.size() - 1 > MaxSubAuthorities)
        return false;
    sid->Authority = parts[0];
    sid->SubAuthorities.assign(parts.begin() + 1, parts.end());
    return true;
}

bool ParseRights(std::u16string_view text, ACCESS_MASK* mask)
{
    uint64_t v = 0;
    if (ParseNumber(text, 0xFFFFFFFFull, &v)) {
        *mask = ACCESS_MASK(v);
        return true;
    }
    ACCESS_MASK m = 0;
    while (!text.empty()) {
        bool found = false;
        for (const RightAlias& alias : RightAliases)
            if (text.substr(0, 2) == alias.Name) {
                m |= alias.Mask;
                found = true;
            }
        if (!found || text.size() < 2)
            return false;
        text.remove_prefix(2);
    }
    *mask = m;
    return m != 0;
}

bool ParseAceFlags(std::u16string_view text, UCHAR* flags)
{
    UCHAR f = 0;
    while (!text.empty()) {
        bool found = false;
        for (const FlagAlias& alias : AceFlagAliases)
            if (text.substr(0, 2) == alias.Name) {
                f |= alias.Flag;
                found = true;
            }
        if (!found || text.size() < 2)
            return false;
        text.remove_prefix(2);
    }
    *flags = f;
    return true;
}

// "type;flags;rights;object;inherited object;sid"
bool ParseAce(std::u16string_view text, Ace* ace)
{
    std::u16string_view fields[6];
    for (int i = 0; i < 6; ++i) {
        size_t semi = text.find(u';');
        if ((semi == std::u16string_view::npos) != (i == 5))
            return false;
        fields[i] = text.substr(0, semi);
        if (semi != std::u16string_view::npos)
            text.remove_prefix(semi + 1);
    }
    if (fields[0] == u"A")
        ace->Type = AccessAllowedAceType;
    else if (fields[0] == u"D")
        ace->Type = AccessDeniedAceType;
    else
        return false;
    return ParseAceFlags(fields[1], &ace->Flags) && ParseRights(fields[2], &ace->Mask) && fields[3].empty() &&
           fields[4].empty() && ParseSid(fields[5], &ace->Trustee);
}

bool ParseDacl(std::u16string_view text, USHORT* control, std::vector<Ace>* aces)
{
    if (text.size() < 2 || text.substr(0, 2) != u"D:")
        return false;
    text.remove_prefix(2);
    *control = SeDaclPresent;
    for (;;) {
        if (!text.empty() && text[0] == u'P') {
            *control |= SeDaclProtected;
            text.remove_prefix(1);
        } else if (text.size() >= 2 && text.substr(0, 2) == u"AI") {
            *control |= SeDaclAutoInherited;
            text.remove_prefix(2);
        } else if (text.size() >= 2 && text.substr(0, 2) == u"AR") {
            *control |= SeDaclAutoInheritReq;
            text.remove_prefix(2);
        } else {
            break;
        }
    }
    while (!text.empty()) {
        if (text[0] != u'(')
            return false;
        size_t close = text.find(u')');
        if (close == std::u16string_view::npos)
            return false;
        Ace ace{};
        if (!ParseAce(text.substr(1, close - 1), &ace))
            return false;
        aces->push_back(std::move(ace));
        text.remove_prefix(close + 1);
    }
    return true;
}

size_t SidBytes(const Sid& sid)
{
    return 8 + 4 * sid.SubAuthorities.size();
}

void Put16(std::vector<UCHAR>& out, size_t at, USHORT v)
{
    std::memcpy(out.data() + at, &v, sizeof v);
}

void Put32(std::vector<UCHAR>& out, size_t at, ULONG v)
{
    std::memcpy(out.data() + at, &v, sizeof v);
}

void PutSid(std::vector<UCHAR>& out, size_t at, const Sid& sid)
{
    out[at] = SidRevision;
    out[at + 1] = UCHAR(sid.SubAuthorities.size());
    for (int i = 0; i < 6; ++i)     // big-endian
        out[at + 2 + i] = UCHAR(sid.Authority >> (8 * (5 - i)));
    for (size_t i = 0; i < sid.SubAuthorities.size(); ++i)
        Put32(out, at + 8 + 4 * i, sid.SubAuthorities[i]);
}

std::vector<UCHAR> Build(USHORT control, const std::vector<Ace>& aces)
{
    size_t aclBytes = AclHeaderBytes;
    for (const Ace& ace : aces)
        aclBytes += AceHeaderBytes + SidBytes(ace.Trustee);
    std::vector<UCHAR> out(DescriptorHeaderBytes + aclBytes, 0);
    out[0] = SecurityDescriptorRevision;
    Put16(out, 2, USHORT(control | SeSelfRelative));
    Put32(out, 16, ULONG(DescriptorHeaderBytes));   // the DACL follows the header
    size_t acl = DescriptorHeaderBytes;
    out[acl] = AclRevision;
    Put16(out, acl + 2, USHORT(aclBytes));
    Put16(out, acl + 4, USHORT(aces.size()));
    size_t at = acl + AclHeaderBytes;
    for (const Ace& ace : aces) {
        size_t size = AceHeaderBytes + SidBytes(ace.Trustee);
        out[at] = ace.Type;
        out[at + 1] = ace.Flags;
        Put16(out, at + 2, USHORT(size));
        Put32(out, at + 4, ace.Mask);
        PutSid(out, at + 8, ace.Trustee);
        at += size;
    }
    return out;
}

}  // namespace

extern "C" {

BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor,
                                                                 DWORD StringSDRevision,
                                                                 PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                                 PULONG SecurityDescriptorSize)
{
    if (StringSecurityDescriptor == nullptr || SecurityDescriptor == nullptr)
        return win32::FailWithError(ERROR_INVALID_PARAMETER);
    if (StringSDRevision != SDDL_REVISION_1)
        return win32::FailWithError(ERROR_UNKNOWN_REVISION);
    USHORT control = 0;
    std::vector<Ace> aces;
    std::vector<UCHAR> bytes;
    // The parse and the build take heap memory, which the platform's
    // conversion reports as a failure of its own, never as an exception.
    try {
        if (!ParseDacl(StringSecurityDescriptor, &control, &aces))
            return win32::FailWithError(ERROR_INVALID_PARAMETER);
        bytes = Build(control, aces);
    } catch (const std::bad_alloc&) {
        return win32::FailWithError(ERROR_NOT_ENOUGH_MEMORY);
    }
    HLOCAL block = LocalAlloc(LMEM_FIXED, bytes.size());
    if (block == nullptr)
        return FALSE;
    std::memcpy(block, bytes.data(), bytes.size());
    *SecurityDescriptor = block;
    if (SecurityDescriptorSize != nullptr)
        *SecurityDescriptorSize = ULONG(bytes.size());
    return TRUE;
}

}  // extern "C"
