// The application framework the control panel is written in: the subset of
// the platform's class library that it uses, over the window manager and
// GDI. A static library (fenlow_framework) linked into each program, so
// every loaded copy of a program keeps its own application object and maps.
//
// - CWinApp: one global object per program; wWinMain (in the library) runs
//   InitInstance, then the message loop (Run) and ExitInstance, or
//   ExitInstance at once when InitInstance answers FALSE.
// - CWnd: a C++ object attached to a window. Windows the framework creates
//   (CreateEx) and windows it subclasses (SubclassWindow, DDX_Control) send
//   every message through WindowProc: the message maps of the class and its
//   bases, then DefWindowProc (the window's own procedure before it was
//   subclassed, or DefWindowProcW). The end of the main window ends the
//   message loop. WM_NCDESTROY detaches the object and calls PostNcDestroy.
// - CDialog: DoModal runs the dialog manager's modal loop on the template of
//   the program's resources; OnInitDialog exchanges data with the controls.
// - FromHandle objects (windows, DCs, GDI objects, menus) are temporary: they
//   live until the message being handled is done, as on the platform.
//
// Threads: a window's object is used on the window's thread only.
#pragma once

#include <windows.h>
#include <wingdi.h>
#include <commctrl.h>
#include <shellapi.h>

#include <atlstr.h>

#define afx_msg
#define PASCAL
#define AFXAPI

// The message maps' umbrella for all WM_CTLCOLORxxx messages.
#define WM_CTLCOLOR 0x0019
// The values follow the order of the WM_CTLCOLORxxx messages, because ON_WM_CTLCOLOR gets them by
// subtracting WM_CTLCOLORMSGBOX from the message: WM_CTLCOLORSTATIC, 0x0138 - 0x0132, gives 6.
// Renumbering them would hand OnCtlColor the wrong kind.
#define CTLCOLOR_MSGBOX 0
#define CTLCOLOR_EDIT 1
#define CTLCOLOR_LISTBOX 2
#define CTLCOLOR_BTN 3
#define CTLCOLOR_DLG 4
#define CTLCOLOR_SCROLLBAR 5
#define CTLCOLOR_STATIC 6

// Standard command identifiers.
#define ID_APP_ABOUT 0xE140
#define ID_APP_EXIT 0xE141

// Declared ahead because the classes below refer to each other through pointers before they are
// defined.
class CCmdTarget;
class CWnd;
class CDC;
class CDataExchange;

// One uniform signature for all handlers. A thunk unpacks wParam and lParam into the arguments of
// its handler and turns the handler's answer into an LRESULT, so the routing code needs no
// knowledge of handler types.
typedef LRESULT (*AFX_PMSG_THUNK)(CCmdTarget* target, UINT message, WPARAM wParam, LPARAM lParam);

// One row of a message map. The ON_ macros write these rows, and a row with a null pfn ends the
// table.
struct AFX_MSGMAP_ENTRY {
    UINT nMessage;          // WM_COMMAND entries match nCode and nID..nLastID
    // Notification code for WM_COMMAND rows, 0 in the other rows. ON_COMMAND also writes 0, which
    // is the value of BN_CLICKED, so it serves menu items and button clicks alike.
    UINT nCode;
    UINT nID;
    // The macros here set this equal to nID, so each of their rows covers a single identifier.
    UINT nLastID;
    AFX_PMSG_THUNK pfn;
};

// Links a class's rows to those of its base. A search walks from the most derived class towards
// the root, so a derived entry comes before the base's entry for the same message.
struct AFX_MSGMAP {
    // A function rather than a pointer to the map, so a map can refer to its base's map without
    // depending on the order in which static objects of different source files are set up.
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

// Leaves the access level at protected, so members declared after it in a class are protected
// until the next access label.
#define DECLARE_MESSAGE_MAP()                            \
protected:                                               \
    static const AFX_MSGMAP* PASCAL GetThisMessageMap(); \
    const AFX_MSGMAP* GetMessageMap() const override;

// GetMessageMap is virtual and finds the map of the object's real class; GetThisMessageMap is
// static and names the map of one given class, which the chain to the base needs. The rows are
// built inside a member function so that their lambdas may call protected handlers. The macro
// leaves the array open, so only entries and END_MESSAGE_MAP may follow.
#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                      \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const AFX_MSGMAP* PASCAL theClass::GetThisMessageMap()                          \
    {                                                                               \
        using ThisClass [[maybe_unused]] = theClass;                                \
        typedef baseClass TheBaseClass;                                             \
        static const AFX_MSGMAP_ENTRY _messageEntries[] = {
// Adds the terminating row, closes the array opened by BEGIN_MESSAGE_MAP and links the base's map.
// Without that last row a search would run past the end of the table.
#define END_MESSAGE_MAP()                                                             \
    {0, 0, 0, 0, nullptr}                                                             \
    }                                                                                 \
    ;                                                                                 \
    static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]}; \
    return &messageMap;                                                               \
    }

// Wraps a handler call in a lambda without captures, which converts to AFX_PMSG_THUNK. The
// static_cast relies on a map being used only with objects of its own class or of classes derived
// from it. Commas in body have to stand inside parentheses, or the preprocessor splits the
// argument. The void casts quiet warnings, as most bodies use only some parameters.
#define AFX_THUNK(body) [](CCmdTarget* t, UINT msg, WPARAM wParam, LPARAM lParam) -> LRESULT { \
    auto* self = static_cast<ThisClass*>(t);                                                   \
    (void)self;                                                                                \
    (void)msg;                                                                                 \
    (void)wParam;                                                                              \
    (void)lParam;                                                                              \
    body                                                                                       \
}

// The handler's int is passed on as the message result; by the platform's rule -1 makes the
// creation of the window fail.
#define ON_WM_CREATE() \
    {WM_CREATE, 0, 0, 0, AFX_THUNK(return self->OnCreate(reinterpret_cast<LPCREATESTRUCTW>(lParam));)},
#define ON_WM_DESTROY() {WM_DESTROY, 0, 0, 0, AFX_THUNK(self->OnDestroy(); return 0;)},
#define ON_WM_NCDESTROY() {WM_NCDESTROY, 0, 0, 0, AFX_THUNK(self->OnNcDestroy(); return 0;)},
#define ON_WM_CLOSE() {WM_CLOSE, 0, 0, 0, AFX_THUNK(self->OnClose(); return 0;)},
#define ON_WM_PAINT() {WM_PAINT, 0, 0, 0, AFX_THUNK(self->OnPaint(); return 0;)},
// The handler's answer is the message result: nonzero says the background has been erased.
#define ON_WM_ERASEBKGND() \
    {WM_ERASEBKGND, 0, 0, 0, AFX_THUNK(return self->OnEraseBkgnd(CDC::FromHandle(reinterpret_cast<HDC>(wParam)));)},
#define ON_WM_TIMER() {WM_TIMER, 0, 0, 0, AFX_THUNK(self->OnTimer(static_cast<UINT_PTR>(wParam)); return 0;)},
// GET_X_LPARAM and GET_Y_LPARAM keep the sign: a low word of 0xFFF6 is -10, not 65526. Negative
// positions occur when the mouse is captured and moves left of or above the client area.
#define AFX_MOUSE_ENTRY(message, handler)                                                                   \
    {message, 0, 0, 0, AFX_THUNK(self->handler(static_cast<UINT>(wParam),                                   \
                                               CPoint(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam))); return 0;)},
#define ON_WM_LBUTTONDOWN() AFX_MOUSE_ENTRY(WM_LBUTTONDOWN, OnLButtonDown)
#define ON_WM_LBUTTONUP() AFX_MOUSE_ENTRY(WM_LBUTTONUP, OnLButtonUp)
#define ON_WM_RBUTTONUP() AFX_MOUSE_ENTRY(WM_RBUTTONUP, OnRButtonUp)
#define ON_WM_MOUSEMOVE() AFX_MOUSE_ENTRY(WM_MOUSEMOVE, OnMouseMove)
// The row is filed under the umbrella value, yet msg must still be the real WM_CTLCOLORxxx message
// when the thunk runs, because the control kind is computed from it. The brush returned becomes
// the message result.
#define ON_WM_CTLCOLOR()                                                                                    \
    {WM_CTLCOLOR, 0, 0, 0, AFX_THUNK(return reinterpret_cast<LRESULT>(self->OnCtlColor(                      \
                               CDC::FromHandle(reinterpret_cast<HDC>(wParam)),                              \
                               CWnd::FromHandle(reinterpret_cast<HWND>(lParam)), msg - WM_CTLCOLORMSGBOX));)},
// Reports the message as handled whatever the handler did, as OnDrawItem has no result of its own.
#define ON_WM_DRAWITEM()                                                                                   \
    {WM_DRAWITEM, 0, 0, 0, AFX_THUNK(self->OnDrawItem(static_cast<int>(wParam),                              \
                                                      reinterpret_cast<LPDRAWITEMSTRUCT>(lParam)); return TRUE;)},
#define ON_WM_MEASUREITEM()                                                                                \
    {WM_MEASUREITEM, 0, 0, 0, AFX_THUNK(self->OnMeasureItem(static_cast<int>(wParam),                        \
                                                            reinterpret_cast<LPMEASUREITEMSTRUCT>(lParam)); return TRUE;)},
#define ON_WM_QUERYDRAGICON() \
    {WM_QUERYDRAGICON, 0, 0, 0, AFX_THUNK(return reinterpret_cast<LRESULT>(self->OnQueryDragIcon());)},
// Passes the handler's answer on, which matters for device events that ask for permission.
#define ON_WM_DEVICECHANGE()                                                                               \
    {WM_DEVICECHANGE, 0, 0, 0, AFX_THUNK(return self->OnDeviceChange(static_cast<UINT>(wParam),              \
                                                                     static_cast<DWORD_PTR>(lParam));)},
// The sender sees 0 in each case, so a handler that replaces this one has to forward the commands
// it does not treat itself, or system actions such as moving and closing stop working.
#define ON_WM_SYSCOMMAND() \
    {WM_SYSCOMMAND, 0, 0, 0, AFX_THUNK(self->OnSysCommand(static_cast<UINT>(wParam), lParam); return 0;)},
// The raw form: the handler gets both parameters undecoded and has to return an LRESULT.
#define ON_MESSAGE(message, memberFxn) {message, 0, 0, 0, AFX_THUNK(return self->memberFxn(wParam, lParam);)},
#define ON_COMMAND(id, memberFxn) {WM_COMMAND, 0, (id), (id), AFX_THUNK(self->memberFxn(); return 0;)},
// The handler takes no arguments, so one function shared by several controls cannot tell from its
// call which of them sent the notification.
#define ON_CONTROL(code, id, memberFxn) {WM_COMMAND, (code), (id), (id), AFX_THUNK(self->memberFxn(); return 0;)},
#define ON_BN_CLICKED(id, memberFxn) ON_CONTROL(BN_CLICKED, id, memberFxn)
#define ON_CBN_SELCHANGE(id, memberFxn) ON_CONTROL(CBN_SELCHANGE, id, memberFxn)
#define ON_CBN_DROPDOWN(id, memberFxn) ON_CONTROL(CBN_DROPDOWN, id, memberFxn)
#define ON_CBN_CLOSEUP(id, memberFxn) ON_CONTROL(CBN_CLOSEUP, id, memberFxn)

// ---------------------------------------------------------------------------
// Geometry.

class CPoint : public POINT {
public:
    CPoint() : POINT{0, 0} {}
    CPoint(int x_, int y_) : POINT{x_, y_} {}
    // Not explicit, so a plain POINT from a platform call can be passed where a CPoint is
    // expected.
    CPoint(POINT p) : POINT(p) {}
    bool operator==(const CPoint& o) const { return x == o.x && y == o.y; }
};

class CSize : public SIZE {
public:
    CSize() : SIZE{0, 0} {}
    CSize(int cx_, int cy_) : SIZE{cx_, cy_} {}
    CSize(SIZE s) : SIZE(s) {}
};

// Right and bottom are exclusive, as in RECT. Nothing here puts the edges in order, so a rectangle
// with swapped edges has a negative Width or Height.
class CRect : public RECT {
public:
    CRect() : RECT{0, 0, 0, 0} {}
    CRect(int l, int t, int r, int b) : RECT{l, t, r, b} {}
    CRect(const RECT& r) : RECT(r) {}
    // Position and size become edges: (10, 20) with a size of 30 by 40 gives 10, 20, 40, 60.
    CRect(POINT p, SIZE s) : RECT{p.x, p.y, p.x + s.cx, p.y + s.cy} {}
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    // Integer division drops the half: edges 0 and 5 give 2.
    CPoint CenterPoint() const { return CPoint((left + right) / 2, (top + bottom) / 2); }
    CPoint TopLeft() const { return CPoint(left, top); }
    CPoint BottomRight() const { return CPoint(right, bottom); }
    BOOL IsRectEmpty() const { return ::IsRectEmpty(this); }
    // Points on the left and top edges are inside, those on the right and bottom edges are not.
    BOOL PtInRect(POINT p) const { return ::PtInRect(this, p); }
    void OffsetRect(int dx, int dy) { ::OffsetRect(this, dx, dy); }
    // Each side moves in by the amount, so the size shrinks by twice as much: 0, 0, 10, 10
    // deflated by 2 and 3 becomes 2, 3, 8, 7.
    void DeflateRect(int dx, int dy) { ::InflateRect(this, -dx, -dy); }
    void InflateRect(int dx, int dy) { ::InflateRect(this, dx, dy); }
    // The two conversions let a CRect go straight to functions that take a rectangle pointer. The
    // writable one gives out the object itself, so the callee's changes land in it.
    operator LPRECT() { return this; }
    operator LPCRECT() const { return this; }
};

// ---------------------------------------------------------------------------
// Objects and command targets.

class CObject {
public:
    // Virtual, so deleting through a base pointer runs the derived destructor, on which the
    // handle-owning classes below depend.
    virtual ~CObject() = default;
};

// Base of everything that can own a message map. A derived class gets its rows searched by using
// DECLARE_MESSAGE_MAP, which overrides GetMessageMap.
class CCmdTarget : public CObject {
public:
    // Runs the handler of a WM_COMMAND entry for nID and nCode; FALSE when
    // no message map of the class or its bases has one.
    virtual BOOL OnCmdMsg(UINT nID, int nCode, LRESULT* pResult);

protected:
    static const AFX_MSGMAP* PASCAL GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;
    // The window class routes messages and needs the protected map access of any command target,
    // not only of its own base part.
    friend class CWnd;
};

// ---------------------------------------------------------------------------
// GDI objects and DCs.

class CGdiObject : public CObject {
public:
    CGdiObject() = default;
    // The handle goes with the object, so a pen, brush or font has to outlive its selection into a
    // DC. Detach is the way to hand the handle on instead.
    ~CGdiObject() override { DeleteObject(); }
    // Two copies would both delete the same handle.
    CGdiObject(const CGdiObject&) = delete;
    CGdiObject& operator=(const CGdiObject&) = delete;

    static CGdiObject* PASCAL FromHandle(HGDIOBJ h);
    BOOL Attach(HGDIOBJ h);
    HGDIOBJ Detach();
    BOOL DeleteObject();
    HGDIOBJ GetSafeHandle() const { return m_hObject; }
    operator HGDIOBJ() const { return m_hObject; }
    // Fills buffer with the platform's description of the object, such as a LOGFONTW for a font;
    // size is in bytes.
    int GetObject(int size, LPVOID buffer) const { return ::GetObjectW(m_hObject, size, buffer); }

    HGDIOBJ m_hObject = nullptr;
};

class CPen : public CGdiObject {
public:
    CPen() = default;
    // A constructor cannot report failure; a null GetSafeHandle afterwards shows that no pen was
    // made.
    CPen(int style, int width, COLORREF color) { CreatePen(style, width, color); }
    BOOL CreatePen(int style, int width, COLORREF color) { return Attach(::CreatePen(style, width, color)); }
    // The cast does not check the kind of object behind the handle; the typed parameter is what
    // keeps kinds apart.
    static CPen* PASCAL FromHandle(HPEN h) { return static_cast<CPen*>(CGdiObject::FromHandle(h)); }
    operator HPEN() const { return static_cast<HPEN>(m_hObject); }
};

class CBrush : public CGdiObject {
public:
    CBrush() = default;
    explicit CBrush(COLORREF color) { CreateSolidBrush(color); }
    BOOL CreateSolidBrush(COLORREF color) { return Attach(::CreateSolidBrush(color)); }
    static CBrush* PASCAL FromHandle(HBRUSH h) { return static_cast<CBrush*>(CGdiObject::FromHandle(h)); }
    operator HBRUSH() const { return static_cast<HBRUSH>(m_hObject); }
};

class CFont : public CGdiObject {
public:
    BOOL CreateFontIndirect(const LOGFONTW* lf) { return Attach(::CreateFontIndirectW(lf)); }
    // A font of nPointSize tenths of a point at the DC's (or the screen's)
    // vertical resolution.
    BOOL CreatePointFont(int nPointSize, LPCWSTR lpszFaceName, CDC* pDC = nullptr);
    BOOL CreatePointFontIndirect(const LOGFONTW* lf, CDC* pDC = nullptr);
    static CFont* PASCAL FromHandle(HFONT h) { return static_cast<CFont*>(CGdiObject::FromHandle(h)); }
    operator HFONT() const { return static_cast<HFONT>(m_hObject); }
};

class CBitmap : public CGdiObject {
public:
    BOOL LoadBitmap(UINT nIDResource);
    BOOL LoadBitmap(LPCWSTR lpszResourceName);
    static CBitmap* PASCAL FromHandle(HBITMAP h) { return static_cast<CBitmap*>(CGdiObject::FromHandle(h)); }
    operator HBITMAP() const { return static_cast<HBITMAP>(m_hObject); }
};

class CRgn : public CGdiObject {
public:
    BOOL CreateRectRgn(int x1, int y1, int x2, int y2) { return Attach(::CreateRectRgn(x1, y1, x2, y2)); }
    operator HRGN() const { return static_cast<HRGN>(m_hObject); }
};

// Wraps a device context handle. Most members are thin calls on m_hDC, so their results and
// failure values are those of the platform functions. Copying is disabled because the handle has a
// single holder.
class CDC : public CObject {
public:
    CDC() = default;
    ~CDC() override;
    CDC(const CDC&) = delete;
    CDC& operator=(const CDC&) = delete;

    static CDC* PASCAL FromHandle(HDC h);
    BOOL Attach(HDC h);
    HDC Detach();
    BOOL CreateCompatibleDC(CDC* pDC);
    BOOL DeleteDC();
    HDC GetSafeHdc() const { return m_hDC; }
    operator HDC() const { return m_hDC; }

    COLORREF SetTextColor(COLORREF c) { return ::SetTextColor(m_hDC, c); }
    COLORREF SetBkColor(COLORREF c) { return ::SetBkColor(m_hDC, c); }
    int SetBkMode(int mode) { return ::SetBkMode(m_hDC, mode); }
    int GetBkMode() const { return ::GetBkMode(m_hDC); }
    // Returns the object selected before, so the caller can select it back before its own object
    // is destroyed. The platform replaces an object by one of the same kind, which is why the
    // result can be cast to the argument's type. The returned wrapper may be temporary and should
    // not be kept beyond the current message.
    CPen* SelectObject(CPen* p) { return static_cast<CPen*>(SelectGdiObject(p)); }
    CBrush* SelectObject(CBrush* p) { return static_cast<CBrush*>(SelectGdiObject(p)); }
    CFont* SelectObject(CFont* p) { return static_cast<CFont*>(SelectGdiObject(p)); }
    CBitmap* SelectObject(CBitmap* p) { return static_cast<CBitmap*>(SelectGdiObject(p)); }
    // The raw form for handles without a wrapper; it returns the earlier handle itself, which has
    // no temporary wrapper to expire.
    HGDIOBJ SelectObject(HGDIOBJ h) { return ::SelectObject(m_hDC, h); }
    CGdiObject* SelectStockObject(int index);

    BOOL Rectangle(int l, int t, int r, int b) { return ::Rectangle(m_hDC, l, t, r, b); }
    BOOL Rectangle(LPCRECT r) { return ::Rectangle(m_hDC, r->left, r->top, r->right, r->bottom); }
    // A null brush is passed on as a null handle instead of being dereferenced.
    void FillRect(LPCRECT r, CBrush* brush) { ::FillRect(m_hDC, r, brush != nullptr ? static_cast<HBRUSH>(*brush) : nullptr); }
    void FillSolidRect(LPCRECT r, COLORREF color);
    int DrawText(LPCWSTR text, int count, LPRECT rect, UINT format) { return ::DrawTextW(m_hDC, text, count, rect, format); }
    // The -1 makes the platform look for the terminator, so drawing stops at the first null
    // character. TextOut below passes the length instead.
    int DrawText(const CString& text, LPRECT rect, UINT format) { return ::DrawTextW(m_hDC, text, -1, rect, format); }
    BOOL TextOut(int x, int y, const CString& text) { return ::TextOutW(m_hDC, x, y, text, text.GetLength()); }
    CSize GetTextExtent(const CString& text) const;
    BOOL DrawIcon(int x, int y, HICON icon) { return ::DrawIcon(m_hDC, x, y, icon); }
    BOOL DrawIcon(POINT p, HICON icon) { return ::DrawIcon(m_hDC, p.x, p.y, icon); }
    // src may be null for raster operations that read no source, such as PATCOPY.
    BOOL BitBlt(int x, int y, int w, int h, CDC* src, int xs, int ys, DWORD rop)
    {
        return ::BitBlt(m_hDC, x, y, w, h, src != nullptr ? src->m_hDC : nullptr, xs, ys, rop);
    }
    int GetDeviceCaps(int index) const { return ::GetDeviceCaps(m_hDC, index); }

    HDC m_hDC = nullptr;

private:
    CGdiObject* SelectGdiObject(CGdiObject* object);
};

// BeginPaint in the constructor, EndPaint in the destructor.
class CPaintDC : public CDC {
public:
    explicit CPaintDC(CWnd* pWnd);
    ~CPaintDC() override;
    // Filled by BeginPaint, and EndPaint needs the same data back. Its rcPaint tells a handler
    // which part has to be redrawn.
    PAINTSTRUCT m_ps{};

private:
    // EndPaint needs the window as well as the paint data, so the handle is kept here for the
    // destructor.
    HWND m_hWnd;
};

// GetDC / ReleaseDC of a window's client area.
class CClientDC : public CDC {
public:
    // Meant as a local variable, so that the DC is released at the end of the block on each path
    // out of it.
    explicit CClientDC(CWnd* pWnd);
    ~CClientDC() override;

private:
    HWND m_hWnd;
};

// ---------------------------------------------------------------------------
// Windows.

class CMenu : public CObject {
public:
    CMenu() = default;
    ~CMenu() override;
    CMenu(const CMenu&) = delete;
    CMenu& operator=(const CMenu&) = delete;

    static CMenu* PASCAL FromHandle(HMENU h);
    BOOL LoadMenu(UINT nIDResource);
    BOOL Attach(HMENU h);
    HMENU Detach();
    BOOL DestroyMenu();
    // On the platform a submenu belongs to its parent and is destroyed with it, so the result must
    // not outlive this menu.
    CMenu* GetSubMenu(int nPos) const;
    BOOL TrackPopupMenu(UINT nFlags, int x, int y, CWnd* pWnd, LPCRECT lpRect = nullptr);
    HMENU GetSafeHmenu() const { return m_hMenu; }
    operator HMENU() const { return m_hMenu; }

    HMENU m_hMenu = nullptr;
};

// A window handle with its message routing. A message enters at AfxWndProc and goes to WindowProc,
// OnWndMsg and the message maps; what no entry takes goes to DefWindowProc and from there to the
// earlier procedure. Each stage is virtual, so a class can step in before the maps, at command
// level or at the default.
class CWnd : public CCmdTarget {
public:
    CWnd() = default;
    ~CWnd() override;
    // A window has one attached object, which a copy would contradict.
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    // The object attached to the window, else a temporary one.
    static CWnd* PASCAL FromHandle(HWND hWnd);
    // Unlike FromHandle it makes no temporary object, so its answer tells whether the framework
    // really has an object for the window.
    static CWnd* PASCAL FromHandlePermanent(HWND hWnd);
    BOOL Attach(HWND hWnd);
    HWND Detach();
    BOOL SubclassWindow(HWND hWnd);
    BOOL SubclassDlgItem(UINT nID, CWnd* pParent);
    HWND UnsubclassWindow();

    // nIDorHMenu follows the platform's double use of that argument: a control identifier for a
    // child window, a menu for others.
    virtual BOOL CreateEx(DWORD dwExStyle, LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, int x, int y,
                          int nWidth, int nHeight, HWND hWndParent, HMENU nIDorHMenu, LPVOID lpParam = nullptr);
    virtual BOOL Create(LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, const RECT& rect,
                        CWnd* pParentWnd, UINT nID, LPVOID lpParam = nullptr);
    virtual BOOL DestroyWindow();

    // Null for an object without a window. It reads the member, so the CWnd pointer itself has to
    // be valid.
    HWND GetSafeHwnd() const { return m_hWnd; }
    operator HWND() const { return m_hWnd; }

    CWnd* GetDlgItem(int nID) const;
    CWnd* GetParent() const;
    DWORD GetStyle() const { return static_cast<DWORD>(::GetWindowLongW(m_hWnd, GWL_STYLE)); }
    BOOL ModifyStyle(DWORD remove, DWORD add, UINT flags = 0);
    // pWndInsertAfter is either a real window or one of the special objects wndTop to wndNoTopMost
    // below.
    BOOL SetWindowPos(const CWnd* pWndInsertAfter, int x, int y, int cx, int cy, UINT nFlags);
    void MoveWindow(int x, int y, int w, int h, BOOL repaint = TRUE) { ::MoveWindow(m_hWnd, x, y, w, h, repaint); }
    // Turns edges into a size: 10, 20, 110, 70 moves the window to (10, 20) with 100 by 50.
    void MoveWindow(LPCRECT r, BOOL repaint = TRUE) { MoveWindow(r->left, r->top, r->right - r->left, r->bottom - r->top, repaint); }
    void SetWindowText(LPCWSTR text) { ::SetWindowTextW(m_hWnd, text); }
    int GetWindowText(CString& text) const;
    void SetFont(CFont* pFont, BOOL bRedraw = TRUE);
    CFont* GetFont() const;
    HICON SetIcon(HICON hIcon, BOOL bBigIcon);
    // The null rectangle marks the whole client area. Painting comes later, with the next WM_PAINT
    // or through UpdateWindow.
    void Invalidate(BOOL bErase = TRUE) { ::InvalidateRect(m_hWnd, nullptr, bErase); }
    void InvalidateRect(LPCRECT rect, BOOL bErase = TRUE) { ::InvalidateRect(m_hWnd, rect, bErase); }
    void UpdateWindow() { ::UpdateWindow(m_hWnd); }
    void GetClientRect(LPRECT r) const { ::GetClientRect(m_hWnd, r); }
    void GetWindowRect(LPRECT r) const { ::GetWindowRect(m_hWnd, r); }
    BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
    BOOL IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
    BOOL EnableWindow(BOOL bEnable = TRUE) { return ::EnableWindow(m_hWnd, bEnable); }
    BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
    CWnd* SetFocus();
    BOOL ShowWindow(int nCmdShow) { return ::ShowWindow(m_hWnd, nCmdShow); }
    BOOL SetForegroundWindow() { return ::SetForegroundWindow(m_hWnd); }
    int MessageBox(LPCWSTR text, LPCWSTR caption = nullptr, UINT type = MB_OK);
    // Returns after the receiver has handled the message, so pointers to local data may be passed
    // in lParam. Handlers can run inside this call and may change or destroy the window.
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const
    {
        return ::SendMessageW(m_hWnd, message, wParam, lParam);
    }
    // Returns before the message is handled, so anything lParam points to has to live until then.
    // The result tells only whether the message was queued.
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const
    {
        return ::PostMessageW(m_hWnd, message, wParam, lParam);
    }
    // Without a proc the timer arrives as WM_TIMER and so reaches an ON_WM_TIMER entry. Setting an
    // id that is already running replaces that timer.
    UINT_PTR SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc = nullptr) { return ::SetTimer(m_hWnd, id, elapse, proc); }
    BOOL KillTimer(UINT_PTR id) { return ::KillTimer(m_hWnd, id); }
    // Each call has to be paired with ReleaseDC; CClientDC does that by scope.
    CDC* GetDC();
    int ReleaseDC(CDC* pDC);

    // The framework's own routing; overridable.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // Whether a handler took the message is kept apart from *pResult, since 0 is an ordinary
    // result that many thunks return.
    virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual BOOL PreTranslateMessage(MSG* pMsg);
    // Called once the window is gone and the object detached. It does nothing here, so objects
    // that are members or locals stay usable; a class whose objects live on the heap can delete
    // itself in its override.
    virtual void PostNcDestroy() {}
    // DefWindowProc of the message being handled.
    LRESULT Default();

    static const CWnd wndTop;
    static const CWnd wndBottom;
    static const CWnd wndTopMost;
    static const CWnd wndNoTopMost;

    // Null before a window is attached and after it is detached, so the wrappers above have no
    // window of their own to act on then.
    HWND m_hWnd = nullptr;

protected:
    // The handlers are not virtual. A class replaces one by declaring a function of the same name
    // and adding the matching ON_WM_ entry to its map; without the entry the new function is not
    // reached. Calling the CWnd version from it continues with the base handling.
    afx_msg int OnCreate(LPCREATESTRUCTW lpCreateStruct);
    afx_msg void OnDestroy();
    afx_msg void OnNcDestroy();
    afx_msg void OnClose();
    afx_msg void OnPaint();
    afx_msg BOOL OnEraseBkgnd(CDC* pDC);
    afx_msg void OnTimer(UINT_PTR nIDEvent);
    afx_msg void OnLButtonDown(UINT nFlags, CPoint point);
    afx_msg void OnLButtonUp(UINT nFlags, CPoint point);
    afx_msg void OnRButtonUp(UINT nFlags, CPoint point);
    afx_msg void OnMouseMove(UINT nFlags, CPoint point);
    afx_msg HBRUSH OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor);
    afx_msg void OnDrawItem(int nIDCtl, LPDRAWITEMSTRUCT lpDrawItemStruct);
    afx_msg void OnMeasureItem(int nIDCtl, LPMEASUREITEMSTRUCT lpMeasureItemStruct);
    afx_msg HCURSOR OnQueryDragIcon();
    afx_msg BOOL OnDeviceChange(UINT nEventType, DWORD_PTR dwData);
    afx_msg void OnSysCommand(UINT nID, LPARAM lParam);

    // Set for a subclassed window to the procedure it had before; unsubclassing has to put this
    // one back.
    WNDPROC m_pfnSuper = nullptr;   // the procedure messages go on to

    DECLARE_MESSAGE_MAP()

private:
    // The special insert-after values of SetWindowPos (wndNoTopMost, ...).
    explicit CWnd(HWND special) : m_hWnd(special) {}

    // The window procedures are free functions and need access to the protected and private parts
    // of the object they route to.
    friend LRESULT CALLBACK AfxWndProc(HWND, UINT, WPARAM, LPARAM);
    friend INT_PTR CALLBACK AfxDlgProc(HWND, UINT, WPARAM, LPARAM);
};

LRESULT CALLBACK AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

// A window class of the framework with the given style, cursor, background
// and icon, registered once per program; its name stays valid.
LPCWSTR AFXAPI AfxRegisterWndClass(UINT nClassStyle, HCURSOR hCursor = nullptr, HBRUSH hbrBackground = nullptr,
                                   HICON hIcon = nullptr);

// Typed front for a button window. The calls are messages to the control, so it has to be attached
// to a window first, for example by DDX_Control.
class CButton : public CWnd {
public:
    // Returns the image shown before. The control does not take ownership, so the caller has to
    // keep the new bitmap alive while it is shown and dispose of the old one.
    HBITMAP SetBitmap(HBITMAP hBitmap)
    {
        return reinterpret_cast<HBITMAP>(SendMessage(BM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(hBitmap)));
    }
    HBITMAP GetBitmap() const { return reinterpret_cast<HBITMAP>(SendMessage(BM_GETIMAGE, IMAGE_BITMAP, 0)); }
    // Hides CWnd::SetIcon with its two arguments: this one sets the picture on the button, the
    // other the window's icon, which needs the CWnd:: prefix here.
    HICON SetIcon(HICON hIcon)
    {
        return reinterpret_cast<HICON>(SendMessage(BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(hIcon)));
    }
    int GetCheck() const { return static_cast<int>(SendMessage(BM_GETCHECK)); }
    void SetCheck(int check) { SendMessage(BM_SETCHECK, static_cast<WPARAM>(check)); }
};

class CStatic : public CWnd {
public:
    // The same exchange as in CButton, but static controls have their own message for it.
    HBITMAP SetBitmap(HBITMAP hBitmap)
    {
        return reinterpret_cast<HBITMAP>(SendMessage(STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(hBitmap)));
    }
};

// Typed front for a combo box. Failures come back as CB_ERR, which is -1 and survives the
// narrowing to int, so indexes should be tested before use.
class CComboBox : public CWnd {
public:
    // The result is the index the string got, which in a sorted list need not be the last.
    int AddString(LPCWSTR text) { return static_cast<int>(SendMessage(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text))); }
    // Index -1 appends. Unlike AddString this does not sort, even in a combo box with the sort
    // style.
    int InsertString(int index, LPCWSTR text)
    {
        return static_cast<int>(SendMessage(CB_INSERTSTRING, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text)));
    }
    int DeleteString(UINT index) { return static_cast<int>(SendMessage(CB_DELETESTRING, index)); }
    void ResetContent() { SendMessage(CB_RESETCONTENT); }
    int GetCount() const { return static_cast<int>(SendMessage(CB_GETCOUNT)); }
    int GetCurSel() const { return static_cast<int>(SendMessage(CB_GETCURSEL)); }
    // Index -1 clears the selection. The platform sends no CBN_SELCHANGE for a change made by the
    // program, so code that relies on the handler has to call it itself.
    int SetCurSel(int index) { return static_cast<int>(SendMessage(CB_SETCURSEL, static_cast<WPARAM>(index))); }
    int GetLBTextLen(int index) const { return static_cast<int>(SendMessage(CB_GETLBTEXTLEN, static_cast<WPARAM>(index))); }
    // The buffer has to hold GetLBTextLen characters plus the terminator, as the message carries
    // no size. The CString form below needs no such preparation.
    int GetLBText(int index, LPWSTR text) const
    {
        return static_cast<int>(SendMessage(CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text)));
    }
    // An index outside the list leaves the text empty.
    void GetLBText(int index, CString& text) const;
    // An error comes back as CB_ERR widened to DWORD_PTR, which looks the same as stored data of
    // -1.
    DWORD_PTR GetItemData(int index) const { return static_cast<DWORD_PTR>(SendMessage(CB_GETITEMDATA, static_cast<WPARAM>(index))); }
    int SetItemData(int index, DWORD_PTR data)
    {
        return static_cast<int>(SendMessage(CB_SETITEMDATA, static_cast<WPARAM>(index), static_cast<LPARAM>(data)));
    }
    // The search begins after start and wraps round to the beginning; -1 searches from the first
    // item. The whole string has to match, without regard to case.
    int FindStringExact(int start, LPCWSTR text) const
    {
        return static_cast<int>(SendMessage(CB_FINDSTRINGEXACT, static_cast<WPARAM>(start), reinterpret_cast<LPARAM>(text)));
    }
    void ShowDropDown(BOOL show = TRUE) { SendMessage(CB_SHOWDROPDOWN, static_cast<WPARAM>(show)); }
    BOOL GetDroppedState() const { return static_cast<BOOL>(SendMessage(CB_GETDROPPEDSTATE)); }
};

// ---------------------------------------------------------------------------
// Dialogs.

class CDataExchange {
public:
    CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate) : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}
    // TRUE moves data from the controls into the members, FALSE from the members into the
    // controls.
    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;
};

// Attaches the control object to the dialog's control nIDC (once).
void AFXAPI DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);

// A modal dialog made from a template. DoModal creates it, WM_INITDIALOG leads to HandleInitDialog
// and OnInitDialog, and EndDialog sets the result that DoModal returns. Control members attached
// in DoDataExchange can be used only once OnInitDialog has run its exchange, so an override calls
// the base version first.
class CDialog : public CWnd {
public:
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    explicit CDialog(LPCWSTR lpszTemplateName, CWnd* pParentWnd = nullptr);

    // The dialog's EndDialog result, or -1 when it could not be made.
    virtual INT_PTR DoModal();
    virtual BOOL OnInitDialog();
    void EndDialog(int nResult);
    // Starts an exchange by hand in the given direction; the default reads the controls into the
    // members.
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);

protected:
    // Empty by default, so a dialog without bound controls need not override it.
    virtual void DoDataExchange(CDataExchange* pDX) {}
    virtual void OnOK();
    virtual void OnCancel();
    // Has the signature ON_MESSAGE expects, since WM_INITDIALOG has no ON_WM_ macro of its own
    // here.
    afx_msg LRESULT HandleInitDialog(WPARAM wParam, LPARAM lParam);

    // Serves both constructors. It is a bare pointer, so a name given as a string has to be still
    // valid when DoModal runs.
    LPCWSTR m_lpszTemplateName;
    CWnd* m_pParentWnd;
    // Begins at the value that DoModal uses for a dialog that could not be made.
    INT_PTR m_nModalResult = -1;

    DECLARE_MESSAGE_MAP()

    friend INT_PTR CALLBACK AfxDlgProc(HWND, UINT, WPARAM, LPARAM);
};

INT_PTR CALLBACK AfxDlgProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

// ---------------------------------------------------------------------------
// The application.

class CCommandLineInfo : public CObject {
public:
    // FileNothing is set apart as -1 so that it does not collide with the commands counted from 0.
    enum { FileNew, FileOpen, FilePrint, FilePrintTo, FileDDE, AppRegister, AppUnregister, FileNothing = -1 };
    // pszParam without its '-' or '/' when bFlag; the first parameter that
    // is no switch becomes m_strFileName.
    virtual void ParseParam(const WCHAR* pszParam, BOOL bFlag, BOOL bLast);

    CString m_strFileName;
    // A command line without a matching switch leaves this at FileNew, so a program that wants no
    // document has to set FileNothing itself.
    int m_nShellCommand = FileNew;
    BOOL m_bShowSplash = TRUE;
    BOOL m_bRunEmbedded = FALSE;
    BOOL m_bRunAutomated = FALSE;
};

class CWinThread : public CCmdTarget {
public:
    // Returning TRUE lets the message loop start; FALSE goes straight to ExitInstance.
    virtual BOOL InitInstance() { return TRUE; }
    virtual int ExitInstance();
    virtual int Run();
    virtual BOOL PreTranslateMessage(MSG* pMsg);

    // A plain pointer that is not owned here. InitInstance has to set it for the end of the main
    // window to end the loop.
    CWnd* m_pMainWnd = nullptr;
    MSG m_msgCur{};
};

// The program defines one global object of a derived class, which is therefore constructed before
// wWinMain runs. Work that needs the instance handle or windows belongs in InitInstance, not in
// the constructor.
class CWinApp : public CWinThread {
public:
    explicit CWinApp(LPCWSTR lpszAppName = nullptr);
    ~CWinApp() override;

    BOOL InitInstance() override { return TRUE; }
    int ExitInstance() override;
    // The process's command line (GetCommandLineW), argument by argument
    // after the program's name.
    void ParseCommandLine(CCommandLineInfo& rCmdInfo);
    HICON LoadIcon(UINT nIDResource) const;
    // The null instance selects the platform's own icons, such as IDI_APPLICATION, where LoadIcon
    // takes an identifier of the program's resources.
    HICON LoadStandardIcon(LPCWSTR lpszIconName) const { return ::LoadIconW(nullptr, lpszIconName); }

    HINSTANCE m_hInstance = nullptr;
    LPWSTR m_lpCmdLine = nullptr;
    int m_nCmdShow = SW_SHOWNORMAL;
    LPCWSTR m_pszAppName = nullptr;

    DECLARE_MESSAGE_MAP()
};

CWinApp* AFXAPI AfxGetApp();
CWnd* AFXAPI AfxGetMainWnd();
HINSTANCE AFXAPI AfxGetInstanceHandle();
HINSTANCE AFXAPI AfxGetResourceHandle();
// The framework's wWinMain body: InitInstance, Run, ExitInstance.
int AFXAPI AfxWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow);
