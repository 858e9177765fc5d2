// The GDI handle table, stock objects, brushes and pens, and the counters
// and fault injection of the area.
#include <cstring>
#include <map>

#include "gdi/gdi.h"
#include "gdi/gdiobj.h"
#include "machine/machine.h"
#include "ob/process.h"

namespace gdi {
namespace {

constexpr int StockCount = DC_PEN + 1;
// Handle values step by this, from a base far from small integers, so a
// handle never looks like a stock index, a colour or a system-colour brush.
constexpr uintptr_t HandleBase = 0x00A10000;
constexpr uintptr_t HandleStep = 0x10;

constexpr int SystemColorCount = 31;

struct Table {
    std::map<uintptr_t, std::unique_ptr<Object>> Objects;
    HGDIOBJ SystemBrushes[SystemColorCount] = {};
    uintptr_t Next = HandleBase;
    HGDIOBJ StockHandles[StockCount] = {};
    BitmapObject* MonoBitmap = nullptr;
    Counters Count{};
    int FailCount = 0;
    DWORD FailError = 0;
    size_t ProcessSlot = SIZE_MAX;
};

Table& T()
{
    static Table table;
    return table;
}

ULONG CurrentPid()
{
    if (machine::Machine::Current() == nullptr || machine::CurrentThread() == nullptr)
        return 0;
    return ob::CurrentProcess()->UniqueProcessId;
}

HGDIOBJ InsertLocked(std::unique_ptr<Object> object, bool stock)
{
    Table& t = T();
    uintptr_t value = t.Next;
    t.Next += HandleStep;
    object->Handle = reinterpret_cast<HGDIOBJ>(value);
    object->Stock = stock;
    object->OwnerPid = stock ? 0 : CurrentPid();
    HGDIOBJ h = object->Handle;
    if (!stock) {
        ++t.Count.ObjectsCreated;
        ++t.Count.LiveObjects;
        if (object->Type == OBJ_DC || object->Type == OBJ_MEMDC)
            ++t.Count.LiveDCs;
        if (object->Type == OBJ_BITMAP)
            ++t.Count.LiveBitmaps;
    }
    t.Objects.emplace(value, std::move(object));
    return h;
}

void MakeStock()
{
    Table& t = T();
    if (t.StockHandles[WHITE_BRUSH] != nullptr)
        return;
    auto brush = [&](int index, COLORREF color, UINT style = BS_SOLID, bool dc = false) {
        auto b = std::make_unique<BrushObject>();
        b->Color = color;
        b->Style = style;
        b->DcBrush = dc;
        t.StockHandles[index] = InsertLocked(std::move(b), true);
    };
    auto pen = [&](int index, COLORREF color, UINT style = PS_SOLID, bool dc = false) {
        auto p = std::make_unique<PenObject>();
        p->Color = color;
        p->Style = style;
        p->DcPen = dc;
        t.StockHandles[index] = InsertLocked(std::move(p), true);
    };
    auto font = [&](int index, LONG height, const char16_t* face) {
        auto f = std::make_unique<FontObject>();
        f->Log.lfHeight = height;
        f->Log.lfWeight = FW_NORMAL;
        f->Log.lfCharSet = DEFAULT_CHARSET;
        for (int i = 0; face[i] != 0 && i < LF_FACESIZE - 1; ++i)
            f->Log.lfFaceName[i] = face[i];
        t.StockHandles[index] = InsertLocked(std::move(f), true);
    };
    brush(WHITE_BRUSH, RGB(255, 255, 255));
    brush(LTGRAY_BRUSH, RGB(192, 192, 192));
    brush(GRAY_BRUSH, RGB(128, 128, 128));
    brush(DKGRAY_BRUSH, RGB(64, 64, 64));
    brush(BLACK_BRUSH, RGB(0, 0, 0));
    brush(NULL_BRUSH, 0, BS_NULL);
    brush(DC_BRUSH, RGB(255, 255, 255), BS_SOLID, true);
    pen(WHITE_PEN, RGB(255, 255, 255));
    pen(BLACK_PEN, RGB(0, 0, 0));
    pen(NULL_PEN, 0, PS_NULL);
    pen(DC_PEN, RGB(0, 0, 0), PS_SOLID, true);
    font(OEM_FIXED_FONT, 12, u"Terminal");
    font(ANSI_FIXED_FONT, 13, u"Courier");
    font(ANSI_VAR_FONT, 13, u"MS Sans Serif");
    font(SYSTEM_FONT, 16, u"System");
    font(DEVICE_DEFAULT_FONT, 16, u"System");
    font(SYSTEM_FIXED_FONT, 15, u"Fixedsys");
    font(DEFAULT_GUI_FONT, -11, u"MS Shell Dlg");

    // The 1 x 1 monochrome bitmap every new memory DC starts with.
    auto mono = std::make_unique<BitmapObject>();
    mono->Pixels.Width = 1;
    mono->Pixels.Height = 1;
    mono->Pixels.Bpp = 1;
    mono->Pixels.Stride = 2;   // device-dependent bitmaps keep 16-bit rows
    mono->Storage.assign(2, 0);
    mono->Pixels.Bits = mono->Storage.data();
    t.MonoBitmap = mono.get();
    InsertLocked(std::move(mono), true);
}

void DestroyProcessObjects(PEPROCESS process, void*)
{
    GdiLock hold;
    Table& t = T();
    std::vector<Object*> doomed;
    // DCs first, so that the objects selected into them can go too.
    for (int pass = 0; pass < 2; ++pass) {
        doomed.clear();
        for (auto& [value, object] : t.Objects) {
            bool dc = object->Type == OBJ_DC || object->Type == OBJ_MEMDC;
            if (!object->Stock && object->OwnerPid == process->UniqueProcessId && dc == (pass == 0))
                doomed.push_back(object.get());
        }
        for (Object* o : doomed) {
            if (auto* dc = dynamic_cast<DCObject*>(o)) {
                ReleaseState(dc->State);
                for (const DCState& s : dc->Saved)
                    ReleaseState(s);
                dc->Saved.clear();
                dc->State = DCState{};
            }
            Destroy(o);
        }
    }
}

void ResetTable(machine::Machine&)
{
    GdiLock hold;
    Table& t = T();
    t.Objects.clear();
    t.Next = HandleBase;
    for (HGDIOBJ& h : t.StockHandles)
        h = nullptr;
    for (HGDIOBJ& h : t.SystemBrushes)
        h = nullptr;
    t.MonoBitmap = nullptr;
    t.Count = Counters{};
    t.FailCount = 0;
    if (t.ProcessSlot == SIZE_MAX)
        t.ProcessSlot = ob::RegisterProcessSlot(DestroyProcessObjects);
    MakeStock();
}

void StopTable(machine::Machine&)
{
    GdiLock hold;
    T().Objects.clear();
    for (HGDIOBJ& h : T().StockHandles)
        h = nullptr;
    for (HGDIOBJ& h : T().SystemBrushes)
        h = nullptr;
    T().MonoBitmap = nullptr;
}

// After the object manager (process slots), before the kernel services.
constexpr int GdiOrder = machine::ServicesOrder - 700;
const bool Registered = (machine::RegisterSubsystem(GdiOrder, ResetTable, StopTable), true);

}  // namespace

std::recursive_mutex& TableLock()
{
    static std::recursive_mutex lock;
    return lock;
}

void SetError(DWORD error) { SetLastError(error); }

HGDIOBJ Insert(std::unique_ptr<Object> object)
{
    GdiLock hold;
    Table& t = T();
    MakeStock();
    if (t.FailCount > 0) {
        --t.FailCount;
        SetError(t.FailError);
        return nullptr;
    }
    if (machine::Machine::Current() != nullptr && machine::CurrentThread() != nullptr && t.ProcessSlot != SIZE_MAX) {
        PEPROCESS p = ob::CurrentProcess();
        if (p->Slots[t.ProcessSlot] == nullptr)
            p->Slots[t.ProcessSlot] = p;    // any non-null value: the cleanup runs
    }
    return InsertLocked(std::move(object), false);
}

Object* LookupAny(HGDIOBJ h)
{
    Table& t = T();
    MakeStock();
    auto it = t.Objects.find(reinterpret_cast<uintptr_t>(h));
    if (it == t.Objects.end() || (!it->second->Stock && it->second->OwnerPid != CurrentPid())) {
        ++t.Count.InvalidHandles;
        SetError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second.get();
}

template <class T_>
T_* Lookup(HGDIOBJ h)
{
    Object* o = LookupAny(h);
    if (o == nullptr)
        return nullptr;
    auto* typed = dynamic_cast<T_*>(o);
    if (typed == nullptr) {
        ++T().Count.InvalidHandles;
        SetError(ERROR_INVALID_HANDLE);
    }
    return typed;
}

template BrushObject* Lookup<BrushObject>(HGDIOBJ);
template PenObject* Lookup<PenObject>(HGDIOBJ);
template FontObject* Lookup<FontObject>(HGDIOBJ);
template RegionObject* Lookup<RegionObject>(HGDIOBJ);
template BitmapObject* Lookup<BitmapObject>(HGDIOBJ);
template DCObject* Lookup<DCObject>(HGDIOBJ);

DCObject* LookupDC(HDC h) { return Lookup<DCObject>(h); }

Object* Find(HGDIOBJ h)
{
    auto it = T().Objects.find(reinterpret_cast<uintptr_t>(h));
    return it == T().Objects.end() ? nullptr : it->second.get();
}

void Destroy(Object* object)
{
    Table& t = T();
    auto it = t.Objects.find(reinterpret_cast<uintptr_t>(object->Handle));
    if (it == t.Objects.end())
        return;
    if (!object->Stock) {
        ++t.Count.ObjectsDeleted;
        --t.Count.LiveObjects;
        if (object->Type == OBJ_DC || object->Type == OBJ_MEMDC)
            --t.Count.LiveDCs;
        if (object->Type == OBJ_BITMAP)
            --t.Count.LiveBitmaps;
    }
    t.Objects.erase(it);
}

void HoldState(const DCState& s)
{
    for (HGDIOBJ h : {static_cast<HGDIOBJ>(s.Bitmap), static_cast<HGDIOBJ>(s.Brush), static_cast<HGDIOBJ>(s.Pen),
                      static_cast<HGDIOBJ>(s.Font)}) {
        auto it = T().Objects.find(reinterpret_cast<uintptr_t>(h));
        if (it != T().Objects.end())
            ++it->second->Selections;
    }
}

void ReleaseState(const DCState& s)
{
    for (HGDIOBJ h : {static_cast<HGDIOBJ>(s.Bitmap), static_cast<HGDIOBJ>(s.Brush), static_cast<HGDIOBJ>(s.Pen),
                      static_cast<HGDIOBJ>(s.Font)}) {
        auto it = T().Objects.find(reinterpret_cast<uintptr_t>(h));
        if (it != T().Objects.end() && it->second->Selections > 0)
            --it->second->Selections;
    }
}

HGDIOBJ Stock(int index)
{
    GdiLock hold;
    MakeStock();
    if (index < 0 || index >= StockCount)
        return nullptr;
    return T().StockHandles[index];
}

BitmapObject* StockBitmap()
{
    GdiLock hold;
    MakeStock();
    return T().MonoBitmap;
}

// The window manager's system colours, for brushes given as COLOR_x + 1.
COLORREF SystemColor(int index)
{
    return GetSysColor(index);
}

bool BrushColor(DCObject* dc, HBRUSH brush, COLORREF* color)
{
    uintptr_t value = reinterpret_cast<uintptr_t>(brush);
    // (HBRUSH)(COLOR_x + 1): a system colour, as FillRect and class
    // backgrounds accept.
    if (value > 0 && value <= 31) {
        *color = SystemColor(static_cast<int>(value) - 1);
        return true;
    }
    BrushObject* b = Lookup<BrushObject>(brush);
    if (b == nullptr || b->Style == BS_NULL)
        return false;
    *color = b->DcBrush ? dc->State.DcBrushColor : b->Color;
    return true;
}

bool PenColor(DCObject* dc, COLORREF* color, LONG* width)
{
    PenObject* p = Lookup<PenObject>(dc->State.Pen);
    if (p == nullptr || p->Style == PS_NULL)
        return false;
    *color = p->DcPen ? dc->State.DcPenColor : p->Color;
    *width = p->Width < 1 ? 1 : p->Width;
    return true;
}

uint32_t GetPixelValue(const Surface& s, LONG x, LONG y)
{
    const uint8_t* row = s.Row(y);
    switch (s.Bpp) {
    case 32: {
        uint32_t v;
        std::memcpy(&v, row + x * 4, 4);
        return v;
    }
    case 24:
        return (uint32_t(row[x * 3 + 2]) << 16) | (uint32_t(row[x * 3 + 1]) << 8) | row[x * 3];
    default: {
        bool bit = (row[x / 8] >> (7 - x % 8)) & 1;
        const RGBQUAD& q = s.Palette[bit ? 1 : 0];
        return (uint32_t(q.rgbRed) << 16) | (uint32_t(q.rgbGreen) << 8) | q.rgbBlue;
    }
    }
}

void PutPixelValue(Surface& s, LONG x, LONG y, uint32_t v)
{
    uint8_t* row = s.Row(y);
    switch (s.Bpp) {
    case 32:
        std::memcpy(row + x * 4, &v, 4);
        break;
    case 24:
        row[x * 3] = v & 0xFF;
        row[x * 3 + 1] = (v >> 8) & 0xFF;
        row[x * 3 + 2] = (v >> 16) & 0xFF;
        break;
    default: {
        // Colours meet a monochrome bitmap at the nearer of its two entries.
        unsigned sum = ((v >> 16) & 0xFF) + ((v >> 8) & 0xFF) + (v & 0xFF);
        unsigned s0 = s.Palette[0].rgbRed + s.Palette[0].rgbGreen + s.Palette[0].rgbBlue;
        unsigned s1 = s.Palette[1].rgbRed + s.Palette[1].rgbGreen + s.Palette[1].rgbBlue;
        bool one = (sum > s0 ? sum - s0 : s0 - sum) > (sum > s1 ? sum - s1 : s1 - sum);
        uint8_t mask = uint8_t(0x80 >> (x % 8));
        if (one)
            row[x / 8] |= mask;
        else
            row[x / 8] &= uint8_t(~mask);
        break;
    }
    }
}

void FillSurface(Surface& s, const Region& clip, const RECT& r, uint32_t value)
{
    Region area(IntersectRects(r, s.Bounds()));
    area.Intersect(clip);
    for (const RECT& part : area.Parts()) {
        for (LONG y = part.top; y < part.bottom; ++y) {
            if (s.Bpp == 32) {
                uint32_t* row = reinterpret_cast<uint32_t*>(s.Row(y));
                for (LONG x = part.left; x < part.right; ++x)
                    row[x] = value;
            } else {
                for (LONG x = part.left; x < part.right; ++x)
                    PutPixelValue(s, x, y, value);
            }
        }
    }
}

Counters GetCounters()
{
    GdiLock hold;
    return T().Count;
}

size_t LiveObjectsOf(ULONG processId)
{
    GdiLock hold;
    size_t n = 0;
    for (auto& [value, object] : T().Objects)
        if (!object->Stock && object->OwnerPid == processId)
            ++n;
    return n;
}

void FailNextCreate(DWORD error, int count)
{
    GdiLock hold;
    T().FailCount = count;
    T().FailError = error;
}

void ClearFailures()
{
    GdiLock hold;
    T().FailCount = 0;
}

void CountMissingFont()
{
    GdiLock hold;
    ++T().Count.FontsMissing;
}

void CountRefusedDelete()
{
    ++T().Count.DeletesRefused;
}

}  // namespace gdi

using namespace gdi;

extern "C" {

HGDIOBJ WINAPI GetStockObject(int i)
{
    return Stock(i);
}

// One shared brush per system colour, made on first use and never deleted.
HBRUSH WINAPI GetSysColorBrush(int nIndex)
{
    if (nIndex < 0 || nIndex >= SystemColorCount)
        return nullptr;
    COLORREF color = GetSysColor(nIndex);
    GdiLock hold;
    MakeStock();
    HGDIOBJ& slot = T().SystemBrushes[nIndex];
    if (slot == nullptr) {
        auto b = std::make_unique<BrushObject>();
        b->Color = color;
        slot = InsertLocked(std::move(b), true);
    }
    return static_cast<HBRUSH>(slot);
}

BOOL WINAPI DeleteObject(HGDIOBJ ho)
{
    GdiLock hold;
    Object* o = LookupAny(ho);
    if (o == nullptr)
        return FALSE;
    if (o->Stock)
        return TRUE;
    if (o->Type == OBJ_DC || o->Type == OBJ_MEMDC) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (o->Selections > 0) {
        CountRefusedDelete();
        return FALSE;
    }
    Destroy(o);
    return TRUE;
}

DWORD WINAPI GetObjectType(HGDIOBJ h)
{
    GdiLock hold;
    Object* o = LookupAny(h);
    return o == nullptr ? 0 : o->Type;
}

int WINAPI GetObjectW(HANDLE h, int c, LPVOID pv)
{
    GdiLock hold;
    Object* o = LookupAny(h);
    if (o == nullptr)
        return 0;
    auto copy = [&](const void* data, int size) -> int {
        if (pv == nullptr)
            return size;
        int n = c < size ? c : size;
        if (n <= 0)
            return 0;
        std::memcpy(pv, data, n);
        return n;
    };
    switch (o->Type) {
    case OBJ_BRUSH: {
        auto* b = static_cast<BrushObject*>(o);
        LOGBRUSH lb{b->Style, b->Color, 0};
        return copy(&lb, sizeof(lb));
    }
    case OBJ_PEN: {
        auto* p = static_cast<PenObject*>(o);
        LOGPEN lp{p->Style, POINT{p->Width, 0}, p->Color};
        return copy(&lp, sizeof(lp));
    }
    case OBJ_FONT:
        return copy(&static_cast<FontObject*>(o)->Log, sizeof(LOGFONTW));
    case OBJ_BITMAP: {
        auto* b = static_cast<BitmapObject*>(o);
        DIBSECTION ds{};
        ds.dsBm.bmType = 0;
        ds.dsBm.bmWidth = b->Pixels.Width;
        ds.dsBm.bmHeight = b->Pixels.Height;
        ds.dsBm.bmWidthBytes = b->Dib ? b->Pixels.Stride : ((b->Pixels.Width * b->Pixels.Bpp + 15) / 16) * 2;
        ds.dsBm.bmPlanes = 1;
        ds.dsBm.bmBitsPixel = b->Pixels.Bpp;
        ds.dsBm.bmBits = b->Dib ? b->Pixels.Bits : nullptr;
        if (b->Dib && (pv == nullptr || c >= static_cast<int>(sizeof(DIBSECTION)))) {
            ds.dsBmih = b->DibHeader;
            std::memcpy(ds.dsBitfields, b->Masks, sizeof(ds.dsBitfields));
            return copy(&ds, sizeof(ds));
        }
        return copy(&ds.dsBm, sizeof(BITMAP));
    }
    default:
        SetError(ERROR_INVALID_HANDLE);
        return 0;
    }
}

HBRUSH WINAPI CreateSolidBrush(COLORREF color)
{
    auto b = std::make_unique<BrushObject>();
    b->Color = color & 0x00FFFFFF;
    return static_cast<HBRUSH>(Insert(std::move(b)));
}

HBRUSH WINAPI CreateBrushIndirect(const LOGBRUSH* plbrush)
{
    if (plbrush == nullptr || (plbrush->lbStyle != BS_SOLID && plbrush->lbStyle != BS_NULL)) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto b = std::make_unique<BrushObject>();
    b->Style = plbrush->lbStyle;
    b->Color = plbrush->lbColor & 0x00FFFFFF;
    return static_cast<HBRUSH>(Insert(std::move(b)));
}

HPEN WINAPI CreatePen(int iStyle, int cWidth, COLORREF color)
{
    if (iStyle < PS_SOLID || iStyle > PS_INSIDEFRAME) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto p = std::make_unique<PenObject>();
    p->Style = static_cast<UINT>(iStyle);
    p->Width = cWidth < 1 ? 1 : cWidth;
    p->Color = color & 0x00FFFFFF;
    return static_cast<HPEN>(Insert(std::move(p)));
}

HPEN WINAPI CreatePenIndirect(const LOGPEN* plpen)
{
    if (plpen == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreatePen(static_cast<int>(plpen->lopnStyle), plpen->lopnWidth.x, plpen->lopnColor);
}

}  // extern "C"
