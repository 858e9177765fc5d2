// Windows of the framework: attaching objects to windows, creation and
// subclassing, the framework's window procedure and the message maps.
#include <algorithm>
#include <atomic>
#include <set>
#include <string>

#include "framework/state.h"

namespace afx {

TempPool::~TempPool()
{
    // Temporary objects never own their handles.
    for (auto& [h, w] : Windows)
        w->m_hWnd = nullptr;
    for (auto& [h, dc] : Dcs)
        dc->m_hDC = nullptr;
    for (auto& [h, o] : Objects)
        o->m_hObject = nullptr;
    for (auto& [h, m] : Menus)
        m->m_hMenu = nullptr;
}

namespace {
// The thread's state once made, for checks that must not make one (an
// object destroyed as the program unloads).
thread_local const ThreadState* LiveState = nullptr;
}  // namespace

ThreadState::~ThreadState()
{
    LiveState = nullptr;
}

ThreadState& Thread()
{
    thread_local ThreadState state;
    LiveState = &state;
    return state;
}

std::mutex& MapLock()
{
    static std::mutex lock;
    return lock;
}

std::unordered_map<HWND, CWnd*>& PermanentWindows()
{
    static std::unordered_map<HWND, CWnd*> map;
    return map;
}

std::unordered_map<HDC, CDC*>& PermanentDcs()
{
    static std::unordered_map<HDC, CDC*> map;
    return map;
}

std::unordered_map<HGDIOBJ, CGdiObject*>& PermanentObjects()
{
    static std::unordered_map<HGDIOBJ, CGdiObject*> map;
    return map;
}

std::unordered_map<HMENU, CMenu*>& PermanentMenus()
{
    static std::unordered_map<HMENU, CMenu*> map;
    return map;
}

LRESULT CallWndProc(CWnd* wnd, HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    ThreadState& ts = Thread();
    MSG saved = ts.Current;
    ts.Current = MSG{hWnd, message, wParam, lParam, 0, POINT{0, 0}, 0};
    ts.Pools.push_back(std::make_unique<TempPool>());
    ts.Handling.push_back(wnd);
    // The object may be gone when WindowProc returns (PostNcDestroy).
    LRESULT result = wnd->WindowProc(message, wParam, lParam);
    ts.Handling.pop_back();
    ts.Pools.pop_back();
    ts.Current = saved;
    return result;
}

namespace {
std::atomic<bool> DeletedUnderLoop{false};
}  // namespace

void NoteDeletedWindow(const CWnd* wnd)
{
    if (LiveState == nullptr || LiveState->ModalOver.empty())
        return;
    const ThreadState& ts = *LiveState;
    // The frames under the outermost modal loop include those of every inner one.
    size_t under = *std::max_element(ts.ModalOver.begin(), ts.ModalOver.end());
    for (size_t i = 0; i < under && i < ts.Handling.size(); ++i)
        if (ts.Handling[i] == wnd) {
            DeletedUnderLoop.store(true);
            return;
        }
}

bool DeletedUnderModalLoop()
{
    return DeletedUnderLoop.load();
}

void ClearDeletedUnderModalLoop()
{
    DeletedUnderLoop.store(false);
}

void ReleaseBaseTemps()
{
    ThreadState& ts = Thread();
    TempPool fresh;
    std::swap(ts.Base.Windows, fresh.Windows);
    std::swap(ts.Base.Dcs, fresh.Dcs);
    std::swap(ts.Base.Objects, fresh.Objects);
    std::swap(ts.Base.Menus, fresh.Menus);
}

}  // namespace afx

using namespace afx;

// ---------------------------------------------------------------------------
// Command targets and message maps.

const AFX_MSGMAP* PASCAL CCmdTarget::GetThisMessageMap()
{
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {nullptr, &entries[0]};
    return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const
{
    return GetThisMessageMap();
}

BOOL CCmdTarget::OnCmdMsg(UINT nID, int nCode, LRESULT* pResult)
{
    for (const AFX_MSGMAP* map = GetMessageMap(); map != nullptr;
         map = map->pfnGetBaseMap != nullptr ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn != nullptr; ++e) {
            if (e->nMessage == WM_COMMAND && e->nCode == static_cast<UINT>(nCode) && nID >= e->nID &&
                nID <= e->nLastID) {
                LRESULT r = e->pfn(this, WM_COMMAND, MAKEWPARAM(nID, nCode), 0);
                if (pResult != nullptr)
                    *pResult = r;
                return TRUE;
            }
        }
    }
    return FALSE;
}

// ---------------------------------------------------------------------------
// CWnd

const CWnd CWnd::wndTop(HWND_TOP);
const CWnd CWnd::wndBottom(HWND_BOTTOM);
const CWnd CWnd::wndTopMost(HWND_TOPMOST);
const CWnd CWnd::wndNoTopMost(HWND_NOTOPMOST);

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
    ON_WM_NCDESTROY()
END_MESSAGE_MAP()

CWnd::~CWnd()
{
    NoteDeletedWindow(this);
    if (m_hWnd == nullptr || m_hWnd == HWND_TOP || m_hWnd == HWND_BOTTOM || m_hWnd == HWND_TOPMOST ||
        m_hWnd == HWND_NOTOPMOST)
        return;
    bool permanent;
    {
        std::lock_guard<std::mutex> hold(MapLock());
        auto it = PermanentWindows().find(m_hWnd);
        permanent = it != PermanentWindows().end() && it->second == this;
    }
    if (!permanent)
        return;
    // A window that outlives its object: give it back its own procedure
    // and let it go without the object.
    HWND h = UnsubclassWindow();
    if (::IsWindow(h))
        ::DestroyWindow(h);
}

CWnd* PASCAL CWnd::FromHandlePermanent(HWND hWnd)
{
    std::lock_guard<std::mutex> hold(MapLock());
    auto it = PermanentWindows().find(hWnd);
    return it == PermanentWindows().end() ? nullptr : it->second;
}

CWnd* PASCAL CWnd::FromHandle(HWND hWnd)
{
    if (hWnd == nullptr)
        return nullptr;
    if (CWnd* w = FromHandlePermanent(hWnd))
        return w;
    ThreadState& ts = Thread();
    for (auto it = ts.Pools.rbegin(); it != ts.Pools.rend(); ++it) {
        auto found = (*it)->Windows.find(hWnd);
        if (found != (*it)->Windows.end())
            return found->second.get();
    }
    auto found = ts.Base.Windows.find(hWnd);
    if (found != ts.Base.Windows.end())
        return found->second.get();
    auto temp = std::make_unique<CWnd>();
    temp->m_hWnd = hWnd;
    CWnd* raw = temp.get();
    ts.Top().Windows.emplace(hWnd, std::move(temp));
    return raw;
}

BOOL CWnd::Attach(HWND hWnd)
{
    if (hWnd == nullptr || m_hWnd != nullptr)
        return FALSE;
    std::lock_guard<std::mutex> hold(MapLock());
    if (PermanentWindows().count(hWnd) != 0)
        return FALSE;
    PermanentWindows()[hWnd] = this;
    m_hWnd = hWnd;
    return TRUE;
}

HWND CWnd::Detach()
{
    HWND h = m_hWnd;
    if (h != nullptr) {
        std::lock_guard<std::mutex> hold(MapLock());
        auto it = PermanentWindows().find(h);
        if (it != PermanentWindows().end() && it->second == this)
            PermanentWindows().erase(it);
    }
    m_hWnd = nullptr;
    return h;
}

BOOL CWnd::SubclassWindow(HWND hWnd)
{
    if (!Attach(hWnd))
        return FALSE;
    auto old = reinterpret_cast<WNDPROC>(::GetWindowLongPtrW(hWnd, GWLP_WNDPROC));
    if (old != AfxWndProc) {
        if (::SetWindowLongPtrW(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(AfxWndProc)) == 0) {
            Detach();
            return FALSE;
        }
        m_pfnSuper = old;
    }
    return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT nID, CWnd* pParent)
{
    if (pParent == nullptr)
        return FALSE;
    HWND h = ::GetDlgItem(pParent->m_hWnd, static_cast<int>(nID));
    return h != nullptr && SubclassWindow(h);
}

HWND CWnd::UnsubclassWindow()
{
    if (m_hWnd != nullptr && m_pfnSuper != nullptr &&
        reinterpret_cast<WNDPROC>(::GetWindowLongPtrW(m_hWnd, GWLP_WNDPROC)) == AfxWndProc)
        ::SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
    m_pfnSuper = nullptr;
    return Detach();
}

BOOL CWnd::CreateEx(DWORD dwExStyle, LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, int x, int y,
                    int nWidth, int nHeight, HWND hWndParent, HMENU nIDorHMenu, LPVOID lpParam)
{
    ThreadState& ts = Thread();
    CWnd* outer = ts.PendingCreate;
    ts.PendingCreate = this;
    HWND h = ::CreateWindowExW(dwExStyle, lpszClassName, lpszWindowName, dwStyle, x, y, nWidth, nHeight, hWndParent,
                               nIDorHMenu, AfxGetInstanceHandle(), lpParam);
    // A class of another procedure never reached the framework's: attach now.
    bool unattached = ts.PendingCreate == this;
    ts.PendingCreate = outer;
    if (h != nullptr && unattached)
        SubclassWindow(h);
    return h != nullptr;
}

BOOL CWnd::Create(LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd,
                  UINT nID, LPVOID lpParam)
{
    return CreateEx(0, lpszClassName, lpszWindowName, dwStyle | WS_CHILD, rect.left, rect.top, rect.right - rect.left,
                    rect.bottom - rect.top, pParentWnd != nullptr ? pParentWnd->m_hWnd : nullptr,
                    reinterpret_cast<HMENU>(static_cast<UINT_PTR>(nID)), lpParam);
}

BOOL CWnd::DestroyWindow()
{
    if (m_hWnd == nullptr)
        return FALSE;
    // The object may be deleted inside (PostNcDestroy).
    return ::DestroyWindow(m_hWnd);
}

CWnd* CWnd::GetDlgItem(int nID) const
{
    return FromHandle(::GetDlgItem(m_hWnd, nID));
}

CWnd* CWnd::GetParent() const
{
    return FromHandle(::GetParent(m_hWnd));
}

BOOL CWnd::ModifyStyle(DWORD remove, DWORD add, UINT flags)
{
    DWORD style = GetStyle();
    DWORD next = (style & ~remove) | add;
    if (next == style)
        return FALSE;
    ::SetWindowLongW(m_hWnd, GWL_STYLE, static_cast<LONG>(next));
    if (flags != 0)
        ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | flags);
    return TRUE;
}

BOOL CWnd::SetWindowPos(const CWnd* pWndInsertAfter, int x, int y, int cx, int cy, UINT nFlags)
{
    return ::SetWindowPos(m_hWnd, pWndInsertAfter != nullptr ? pWndInsertAfter->m_hWnd : nullptr, x, y, cx, cy, nFlags);
}

int CWnd::GetWindowText(CString& text) const
{
    int n = ::GetWindowTextLengthW(m_hWnd);
    WCHAR* buffer = text.GetBufferSetLength(n + 1);
    int got = ::GetWindowTextW(m_hWnd, buffer, n + 1);
    text.ReleaseBuffer(got);
    return got;
}

void CWnd::SetFont(CFont* pFont, BOOL bRedraw)
{
    ::SendMessageW(m_hWnd, WM_SETFONT, reinterpret_cast<WPARAM>(pFont != nullptr ? pFont->m_hObject : nullptr),
                   MAKELPARAM(bRedraw, 0));
}

CFont* CWnd::GetFont() const
{
    return CFont::FromHandle(reinterpret_cast<HFONT>(::SendMessageW(m_hWnd, WM_GETFONT, 0, 0)));
}

HICON CWnd::SetIcon(HICON hIcon, BOOL bBigIcon)
{
    return reinterpret_cast<HICON>(
        ::SendMessageW(m_hWnd, WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(hIcon)));
}

CWnd* CWnd::SetFocus()
{
    return FromHandle(::SetFocus(m_hWnd));
}

int CWnd::MessageBox(LPCWSTR text, LPCWSTR caption, UINT type)
{
    if (caption == nullptr) {
        CWinApp* app = AfxGetApp();
        caption = app != nullptr && app->m_pszAppName != nullptr ? app->m_pszAppName : u"";
    }
    return ::MessageBoxW(m_hWnd, text, caption, type);
}

CDC* CWnd::GetDC()
{
    return CDC::FromHandle(::GetDC(m_hWnd));
}

int CWnd::ReleaseDC(CDC* pDC)
{
    return pDC == nullptr ? 0 : ::ReleaseDC(m_hWnd, pDC->m_hDC);
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT result = 0;
    if (!OnWndMsg(message, wParam, lParam, &result))
        result = DefWindowProc(message, wParam, lParam);
    return result;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult)
{
    if (message == WM_COMMAND) {
        if (!OnCommand(wParam, lParam))
            return FALSE;
        *pResult = 1;
        return TRUE;
    }
    UINT key = message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC ? WM_CTLCOLOR : message;
    for (const AFX_MSGMAP* map = GetMessageMap(); map != nullptr;
         map = map->pfnGetBaseMap != nullptr ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn != nullptr; ++e) {
            if (e->nMessage == key) {
                *pResult = e->pfn(this, message, wParam, lParam);
                return TRUE;
            }
        }
    }
    return FALSE;
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam)
{
    LRESULT ignored = 0;
    return OnCmdMsg(LOWORD(wParam), HIWORD(wParam), &ignored);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (m_pfnSuper != nullptr)
        return ::CallWindowProcW(m_pfnSuper, m_hWnd, message, wParam, lParam);
    return ::DefWindowProcW(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::PreTranslateMessage(MSG*)
{
    return FALSE;
}

LRESULT CWnd::Default()
{
    const MSG& m = Thread().Current;
    return DefWindowProc(m.message, m.wParam, m.lParam);
}

int CWnd::OnCreate(LPCREATESTRUCTW) { return static_cast<int>(Default()); }
void CWnd::OnDestroy() { Default(); }
void CWnd::OnClose() { Default(); }
void CWnd::OnPaint() { Default(); }
BOOL CWnd::OnEraseBkgnd(CDC*) { return static_cast<BOOL>(Default()); }
void CWnd::OnTimer(UINT_PTR) { Default(); }
void CWnd::OnLButtonDown(UINT, CPoint) { Default(); }
void CWnd::OnLButtonUp(UINT, CPoint) { Default(); }
void CWnd::OnRButtonUp(UINT, CPoint) { Default(); }
void CWnd::OnMouseMove(UINT, CPoint) { Default(); }
HBRUSH CWnd::OnCtlColor(CDC*, CWnd*, UINT) { return reinterpret_cast<HBRUSH>(Default()); }
void CWnd::OnDrawItem(int, LPDRAWITEMSTRUCT) { Default(); }
void CWnd::OnMeasureItem(int, LPMEASUREITEMSTRUCT) { Default(); }
HCURSOR CWnd::OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(Default()); }
BOOL CWnd::OnDeviceChange(UINT, DWORD_PTR) { return static_cast<BOOL>(Default()); }
void CWnd::OnSysCommand(UINT, LPARAM) { Default(); }

void CWnd::OnNcDestroy()
{
    CWinApp* app = AfxGetApp();
    if (app != nullptr && app->m_pMainWnd == this) {
        // The end of the main window ends the program's message loop.
        app->m_pMainWnd = nullptr;
        ::PostQuitMessage(0);
    }
    HWND h = m_hWnd;
    auto current = reinterpret_cast<WNDPROC>(::GetWindowLongPtrW(h, GWLP_WNDPROC));
    Default();
    if (m_pfnSuper != nullptr && current == AfxWndProc)
        ::SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
    m_pfnSuper = nullptr;
    Detach();
    PostNcDestroy();
}

LRESULT CALLBACK AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    CWnd* wnd = CWnd::FromHandlePermanent(hWnd);
    if (wnd == nullptr) {
        ThreadState& ts = Thread();
        // The first message of a window that CreateEx is making.
        if (ts.PendingCreate == nullptr || !ts.PendingCreate->Attach(hWnd))
            return ::DefWindowProcW(hWnd, message, wParam, lParam);
        wnd = ts.PendingCreate;
        ts.PendingCreate = nullptr;
    }
    return CallWndProc(wnd, hWnd, message, wParam, lParam);
}

LPCWSTR AFXAPI AfxRegisterWndClass(UINT nClassStyle, HCURSOR hCursor, HBRUSH hbrBackground, HICON hIcon)
{
    static std::mutex lock;
    static std::set<std::u16string> names;
    HINSTANCE instance = AfxGetInstanceHandle();
    CString name;
    name.Format(u"Afx:%p:%x:%p:%p:%p", static_cast<void*>(instance), nClassStyle, static_cast<void*>(hCursor),
                static_cast<void*>(hbrBackground), static_cast<void*>(hIcon));
    std::lock_guard<std::mutex> hold(lock);
    const std::u16string& stored = *names.insert(name.Str()).first;
    WNDCLASSEXW existing{};
    existing.cbSize = sizeof(existing);
    if (::GetClassInfoExW(instance, stored.c_str(), &existing))
        return stored.c_str();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = nClassStyle;
    wc.lpfnWndProc = AfxWndProc;
    wc.hInstance = instance;
    wc.hIcon = hIcon;
    wc.hCursor = hCursor;
    wc.hbrBackground = hbrBackground;
    wc.lpszClassName = stored.c_str();
    if (::RegisterClassExW(&wc) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return nullptr;
    return stored.c_str();
}
