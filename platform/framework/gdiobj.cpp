// GDI objects, DCs and menus of the framework.
#include <cstdlib>
#include <cstring>

#include "framework/state.h"

using namespace afx;

namespace {

template <class Key, class T>
T* FindPermanent(std::unordered_map<Key, T*>& map, Key h)
{
    std::lock_guard<std::mutex> hold(MapLock());
    auto it = map.find(h);
    return it == map.end() ? nullptr : it->second;
}

// A temporary object for the handle in the innermost pool that has one, or
// a new one in the current pool.
template <class T, class Key, class Make>
T* FindTemp(std::unordered_map<Key, std::unique_ptr<T>> TempPool::*member, Key h, Make make)
{
    ThreadState& ts = Thread();
    for (auto it = ts.Pools.rbegin(); it != ts.Pools.rend(); ++it) {
        auto& map = (**it).*member;
        auto found = map.find(h);
        if (found != map.end())
            return found->second.get();
    }
    auto& base = ts.Base.*member;
    auto found = base.find(h);
    if (found != base.end())
        return found->second.get();
    std::unique_ptr<T> temp = make();
    T* raw = temp.get();
    (ts.Top().*member).emplace(h, std::move(temp));
    return raw;
}

template <class Key, class T>
void Register(std::unordered_map<Key, T*>& map, Key h, T* object)
{
    std::lock_guard<std::mutex> hold(MapLock());
    map[h] = object;
}

template <class Key, class T>
void Unregister(std::unordered_map<Key, T*>& map, Key h, T* object)
{
    std::lock_guard<std::mutex> hold(MapLock());
    auto it = map.find(h);
    if (it != map.end() && it->second == object)
        map.erase(it);
}

}  // namespace

// ---------------------------------------------------------------------------
// CGdiObject and kin

CGdiObject* PASCAL CGdiObject::FromHandle(HGDIOBJ h)
{
    if (h == nullptr)
        return nullptr;
    if (CGdiObject* o = FindPermanent(PermanentObjects(), h))
        return o;
    return FindTemp(&TempPool::Objects, h, [h]() -> std::unique_ptr<CGdiObject> {
        std::unique_ptr<CGdiObject> o;
        switch (::GetObjectType(h)) {
        case OBJ_PEN: o = std::make_unique<CPen>(); break;
        case OBJ_BRUSH: o = std::make_unique<CBrush>(); break;
        case OBJ_FONT: o = std::make_unique<CFont>(); break;
        case OBJ_BITMAP: o = std::make_unique<CBitmap>(); break;
        case OBJ_REGION: o = std::make_unique<CRgn>(); break;
        default: o = std::make_unique<CGdiObject>(); break;
        }
        o->m_hObject = h;
        return o;
    });
}

BOOL CGdiObject::Attach(HGDIOBJ h)
{
    if (h == nullptr || m_hObject != nullptr)
        return FALSE;
    m_hObject = h;
    Register(PermanentObjects(), h, this);
    return TRUE;
}

HGDIOBJ CGdiObject::Detach()
{
    HGDIOBJ h = m_hObject;
    if (h != nullptr)
        Unregister(PermanentObjects(), h, this);
    m_hObject = nullptr;
    return h;
}

BOOL CGdiObject::DeleteObject()
{
    if (m_hObject == nullptr)
        return FALSE;
    return ::DeleteObject(Detach());
}

BOOL CFont::CreatePointFont(int nPointSize, LPCWSTR lpszFaceName, CDC* pDC)
{
    LOGFONTW lf{};
    lf.lfCharSet = DEFAULT_CHARSET;
    lf.lfHeight = nPointSize;
    for (int i = 0; lpszFaceName != nullptr && lpszFaceName[i] != 0 && i < LF_FACESIZE - 1; ++i)
        lf.lfFaceName[i] = lpszFaceName[i];
    return CreatePointFontIndirect(&lf, pDC);
}

BOOL CFont::CreatePointFontIndirect(const LOGFONTW* lpLogFont, CDC* pDC)
{
    if (lpLogFont == nullptr)
        return FALSE;
    HDC dc = pDC != nullptr ? pDC->m_hDC : ::GetDC(nullptr);
    LOGFONTW lf = *lpLogFont;
    // Tenths of a point at the device's vertical resolution, in pixels.
    int height = ::MulDiv(::GetDeviceCaps(dc, LOGPIXELSY), lf.lfHeight, 720);
    lf.lfHeight = -std::abs(height);
    if (pDC == nullptr)
        ::ReleaseDC(nullptr, dc);
    return CreateFontIndirect(&lf);
}

BOOL CBitmap::LoadBitmap(UINT nIDResource)
{
    return LoadBitmap(MAKEINTRESOURCEW(nIDResource));
}

BOOL CBitmap::LoadBitmap(LPCWSTR lpszResourceName)
{
    return Attach(::LoadBitmapW(AfxGetResourceHandle(), lpszResourceName));
}

// ---------------------------------------------------------------------------
// CDC

CDC::~CDC()
{
    if (m_hDC != nullptr && FindPermanent(PermanentDcs(), m_hDC) == this)
        DeleteDC();
}

CDC* PASCAL CDC::FromHandle(HDC h)
{
    if (h == nullptr)
        return nullptr;
    if (CDC* dc = FindPermanent(PermanentDcs(), h))
        return dc;
    return FindTemp(&TempPool::Dcs, h, [h] {
        auto dc = std::make_unique<CDC>();
        dc->m_hDC = h;
        return dc;
    });
}

BOOL CDC::Attach(HDC h)
{
    if (h == nullptr || m_hDC != nullptr)
        return FALSE;
    m_hDC = h;
    Register(PermanentDcs(), h, this);
    return TRUE;
}

HDC CDC::Detach()
{
    HDC h = m_hDC;
    if (h != nullptr)
        Unregister(PermanentDcs(), h, this);
    m_hDC = nullptr;
    return h;
}

BOOL CDC::CreateCompatibleDC(CDC* pDC)
{
    return Attach(::CreateCompatibleDC(pDC != nullptr ? pDC->m_hDC : nullptr));
}

BOOL CDC::DeleteDC()
{
    if (m_hDC == nullptr)
        return FALSE;
    return ::DeleteDC(Detach());
}

CGdiObject* CDC::SelectGdiObject(CGdiObject* object)
{
    if (object == nullptr)
        return nullptr;
    return CGdiObject::FromHandle(::SelectObject(m_hDC, object->m_hObject));
}

CGdiObject* CDC::SelectStockObject(int index)
{
    return CGdiObject::FromHandle(::SelectObject(m_hDC, ::GetStockObject(index)));
}

void CDC::FillSolidRect(LPCRECT r, COLORREF color)
{
    ::SetBkColor(m_hDC, color);
    ::ExtTextOutW(m_hDC, 0, 0, ETO_OPAQUE, r, nullptr, 0, nullptr);
}

CSize CDC::GetTextExtent(const CString& text) const
{
    SIZE size{};
    ::GetTextExtentPoint32W(m_hDC, text, text.GetLength(), &size);
    return CSize(size);
}

CPaintDC::CPaintDC(CWnd* pWnd) : m_hWnd(pWnd->m_hWnd)
{
    Attach(::BeginPaint(m_hWnd, &m_ps));
}

CPaintDC::~CPaintDC()
{
    Detach();
    ::EndPaint(m_hWnd, &m_ps);
}

CClientDC::CClientDC(CWnd* pWnd) : m_hWnd(pWnd != nullptr ? pWnd->m_hWnd : nullptr)
{
    Attach(::GetDC(m_hWnd));
}

CClientDC::~CClientDC()
{
    ::ReleaseDC(m_hWnd, Detach());
}

// ---------------------------------------------------------------------------
// CMenu

CMenu::~CMenu()
{
    if (m_hMenu != nullptr && FindPermanent(PermanentMenus(), m_hMenu) == this)
        DestroyMenu();
}

CMenu* PASCAL CMenu::FromHandle(HMENU h)
{
    if (h == nullptr)
        return nullptr;
    if (CMenu* m = FindPermanent(PermanentMenus(), h))
        return m;
    return FindTemp(&TempPool::Menus, h, [h] {
        auto m = std::make_unique<CMenu>();
        m->m_hMenu = h;
        return m;
    });
}

BOOL CMenu::Attach(HMENU h)
{
    if (h == nullptr || m_hMenu != nullptr)
        return FALSE;
    m_hMenu = h;
    Register(PermanentMenus(), h, this);
    return TRUE;
}

HMENU CMenu::Detach()
{
    HMENU h = m_hMenu;
    if (h != nullptr)
        Unregister(PermanentMenus(), h, this);
    m_hMenu = nullptr;
    return h;
}

BOOL CMenu::LoadMenu(UINT nIDResource)
{
    return Attach(::LoadMenuW(AfxGetResourceHandle(), MAKEINTRESOURCEW(nIDResource)));
}

BOOL CMenu::DestroyMenu()
{
    if (m_hMenu == nullptr)
        return FALSE;
    return ::DestroyMenu(Detach());
}

CMenu* CMenu::GetSubMenu(int nPos) const
{
    return FromHandle(::GetSubMenu(m_hMenu, nPos));
}

BOOL CMenu::TrackPopupMenu(UINT nFlags, int x, int y, CWnd* pWnd, LPCRECT lpRect)
{
    return ::TrackPopupMenu(m_hMenu, nFlags, x, y, 0, pWnd != nullptr ? pWnd->m_hWnd : nullptr, lpRect);
}

// ---------------------------------------------------------------------------
// Controls

void CComboBox::GetLBText(int index, CString& text) const
{
    int n = GetLBTextLen(index);
    if (n == CB_ERR) {
        text.Empty();
        return;
    }
    WCHAR* buffer = text.GetBufferSetLength(n + 1);
    int got = GetLBText(index, buffer);
    text.ReleaseBuffer(got == CB_ERR ? 0 : got);
}
