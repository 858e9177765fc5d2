// The dialog manager: the "#32770" class and DefDlgProcW, dialogs made from
// in-memory templates, the modal loop and EndDialog, dialog items,
// IsDialogMessageW, and message boxes with their record for tests.
#include <algorithm>
#include <cstring>

#include "machine/machine.h"
#include "user32/wminternal.h"

namespace user32 {
namespace {

// Turns templates into windows and runs them until they end. Parse unpacks a template,
// CreateDialogFrom builds the window, its DialogState and its items, and DefDlgProcW offers each
// message to the dialog procedure before applying defaults. DialogBoxIndirectParamW adds the modal
// loop, which EndDialog stops by setting Ended; the loop, not EndDialog, destroys the window.
// Message boxes are such modal dialogs, built from a template made in memory. Dialog state and box
// records are guarded by S().Lock, which is released before calls that send messages.
constexpr int DialogManagerOrder = machine::ServicesOrder + 56;
constexpr char16_t DialogClassName[] = u"#32770";
// Differs from the button IDs that ButtonsOf returns, so looking up a button does not find the
// text.
constexpr WORD MessageBoxTextId = 0xFFFF;
constexpr UINT DM_GETDEFID = WM_USER + 0;
// Marks the high word of a DM_GETDEFID answer as valid; without it IsDialogMessageW falls back to
// IDOK.
constexpr WORD DC_HASDEFID = 0x534B;
constexpr WPARAM MSGF_DIALOGBOX = 0;
constexpr WORD VkTab = 0x09;
constexpr WORD VkReturn = 0x0D;
constexpr WORD VkEscape = 0x1B;
constexpr DWORD ButtonStyle = 0x00000000;       // BS_PUSHBUTTON
constexpr DWORD DefaultButtonStyle = 0x00000001;    // BS_DEFPUSHBUTTON
constexpr WORD BnClicked = 0;                   // BN_CLICKED
// Message box layout, in pixels.
constexpr LONG BoxMargin = 12;
constexpr LONG ButtonWidth = 88;
constexpr LONG ButtonHeight = 26;
constexpr LONG ButtonGap = 8;
constexpr LONG TextLineHeight = 16;
constexpr LONG CharWidth = 7;

// The controls that dialog templates name by atom.
struct AtomClass {
    WORD Atom;
    const char16_t* Name;
};
constexpr AtomClass AtomClasses[] = {{0x0080, u"Button"},    {0x0081, u"Edit"},     {0x0082, u"Static"},
                                     {0x0083, u"ListBox"},   {0x0084, u"ScrollBar"}, {0x0085, u"ComboBox"}};

struct Boxes {
    // Boxes now up, oldest first; an entry goes when its window gets WM_NCDESTROY.
    std::vector<MessageBoxInfo> Active;
    // Boxes shown since Boot, kept after they close.
    std::vector<MessageBoxInfo> History;
    KEVENT AnyUp;           // notification: set while a box is up
};

Boxes& B()
{
    // Never deleted, so a thread that still waits on AnyUp at exit does not lose the event under
    // it.
    static Boxes* boxes = new Boxes;
    return *boxes;
}

void Boot(machine::Machine&)
{
    {
        Guard g(S().Lock);
        B().Active.clear();
        B().History.clear();
    }
    KeInitializeEvent(&B().AnyUp, NotificationEvent, FALSE);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_SAVEBITS | CS_DBLCLKS;
    wc.lpfnWndProc = DefDlgProcW;
    // Reserves the window bytes for DWLP_MSGRESULT, DWLP_DLGPROC and DWLP_USER, which DefDlgProcW
    // and the dialog procedures rely on.
    wc.cbWndExtra = DLGWINDOWEXTRA;
    // A system colour serves as a class brush when passed as its index plus one, which keeps index
    // 0 apart from a null brush.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_3DFACE + 1);
    wc.lpszClassName = DialogClassName;
    RegisterSystemClass(wc);
}

const bool Registered = (machine::RegisterSubsystem(DialogManagerOrder, Boot, nullptr), true);

// The index counts words, not bytes. Copying avoids any demand on the alignment of the pointer.
WORD Word16(const void* p, size_t index)
{
    WORD w;
    std::memcpy(&w, static_cast<const BYTE*>(p) + index * sizeof(WORD), sizeof(w));
    return w;
}

// The first two words of a template tell a DLGTEMPLATEEX from a DLGTEMPLATE;
// the style is the first DWORD of one and the third of the other.
DWORD TemplateStyle(const void* tmpl)
{
    bool extended = Word16(tmpl, 0) == 1 && Word16(tmpl, 1) == 0xFFFF;
    size_t at = extended ? 8 : 0;
    DWORD style;
    std::memcpy(&style, static_cast<const BYTE*>(tmpl) + at, sizeof(style));
    return style;
}

// A dialog template of a module's resources.
LPCDLGTEMPLATEW FindTemplate(HINSTANCE module, LPCWSTR name)
{
    // The pointer returned is into the module's own resource data, so callers do not free it and
    // the module must stay loaded while it is used.
    HRSRC res = FindResourceW(module, name, RT_DIALOG);
    if (res == nullptr)
        return nullptr;
    HGLOBAL data = LoadResource(module, res);
    return data != nullptr ? static_cast<LPCDLGTEMPLATEW>(LockResource(data)) : nullptr;
}

// Reads the resource compiler's layout.
struct Reader {
    // The next byte to read. The layout carries no total length, so the counts and terminators
    // inside it decide where reading stops, and the template must be complete.
    const BYTE* P;

    WORD Word()
    {
        WORD w;
        std::memcpy(&w, P, sizeof(w));
        P += sizeof(w);
        return w;
    }
    DWORD Dword()
    {
        DWORD d;
        std::memcpy(&d, P, sizeof(d));
        P += sizeof(d);
        return d;
    }
    short Short() { return short(Word()); }
    // Rounds the address itself up, not the offset from the start: 0x1002 becomes 0x1004, and
    // 0x1004 stays. A template with items must therefore begin on a DWORD boundary.
    void AlignDword()
    {
        auto v = reinterpret_cast<uintptr_t>(P);
        P = reinterpret_cast<const BYTE*>((v + 3) & ~uintptr_t(3));
    }
    // Consumes the terminator too, so an empty text still moves P by one word.
    std::u16string Text()
    {
        std::u16string s;
        for (WORD c = Word(); c != 0; c = Word())
            s.push_back(char16_t(c));
        return s;
    }
    // sz_Or_Ord: 0 (none), 0xFFFF and an ordinal, or a text.
    std::u16string TextOrOrdinal(WORD* ordinal)
    {
        *ordinal = 0;
        // Only peeks at the first word: if it is neither 0 nor 0xFFFF it is the first character of
        // the text and must still be there for Text().
        WORD first;
        std::memcpy(&first, P, sizeof(first));
        if (first == 0) {
            P += sizeof(WORD);
            return {};
        }
        if (first == 0xFFFF) {
            P += sizeof(WORD);
            *ordinal = Word();
            return {};
        }
        return Text();
    }
};

struct ItemTemplate {
    DWORD Style;
    DWORD ExStyle;
    short X, Y, Cx, Cy;
    // Stored as a DWORD in an extended template and as a WORD in a classic one.
    DWORD Id;
    std::u16string Class;
    // Nonzero when the class was given by ordinal; Class is then empty.
    WORD ClassAtom;
    std::u16string Title;
    WORD TitleOrdinal;
    // Points into the caller's template, which must stay valid until the item has been created.
    const BYTE* Data;       // creation data after its WORD size, or null
};

struct DialogTemplate {
    DWORD Style;
    DWORD ExStyle;
    short X, Y, Cx, Cy;
    std::u16string Class;
    WORD ClassAtom;
    std::u16string Title;
    // The font fields are filled only when the style has DS_SETFONT; weight and italic exist only
    // in the extended form and otherwise stay 0.
    WORD Points = 0;
    WORD Weight = 0;
    BOOL Italic = FALSE;
    std::u16string Face;
    std::vector<ItemTemplate> Items;
};

// Reads both layouts in one pass. The fields carry no tags, so each one has to be consumed in
// order and at its exact width, even where its value is not kept; one wrong width would shift
// everything after it.
DialogTemplate Parse(LPCDLGTEMPLATEW tmpl)
{
    DialogTemplate d{};
    Reader r{reinterpret_cast<const BYTE*>(tmpl)};
    WORD version = Word16(tmpl, 0);
    WORD signature = Word16(tmpl, 1);
    // A classic template starts with its style, and these two words together would make the style
    // 0xFFFF0001, which marks the extended form instead.
    bool extended = version == 1 && signature == 0xFFFF;
    WORD count;
    if (extended) {
        r.Word();
        r.Word();
        r.Dword();      // help ID
        d.ExStyle = r.Dword();
        d.Style = r.Dword();
    } else {
        // The classic form has the two styles in the opposite order from the extended one.
        d.Style = r.Dword();
        d.ExStyle = r.Dword();
    }
    count = r.Word();
    d.X = r.Short();
    d.Y = r.Short();
    d.Cx = r.Short();
    d.Cy = r.Short();
    WORD menuOrdinal;
    // Read to move past the menu entry, which takes one word, two words or a whole text.
    r.TextOrOrdinal(&menuOrdinal);
    d.Class = r.TextOrOrdinal(&d.ClassAtom);
    d.Title = r.Text();
    // The font fields are present only with this style bit; reading them without it would eat into
    // the first item.
    if (d.Style & DS_SETFONT) {
        d.Points = r.Word();
        if (extended) {
            d.Weight = r.Word();
            // Italic and charset take one byte each, so they are read through P rather than as a
            // word.
            const BYTE* p = r.P;
            d.Italic = p[0] != 0;
            r.P += 2;   // italic, charset
        }
        d.Face = r.Text();
    }
    for (WORD i = 0; i < count; ++i) {
        // Each item starts on a DWORD boundary, while the texts before it can end on any word.
        r.AlignDword();
        ItemTemplate item{};
        if (extended) {
            r.Dword();  // help ID
            item.ExStyle = r.Dword();
            item.Style = r.Dword();
        } else {
            item.Style = r.Dword();
            item.ExStyle = r.Dword();
        }
        item.X = r.Short();
        item.Y = r.Short();
        item.Cx = r.Short();
        item.Cy = r.Short();
        item.Id = extended ? r.Dword() : r.Word();
        item.Class = r.TextOrOrdinal(&item.ClassAtom);
        item.Title = r.TextOrOrdinal(&item.TitleOrdinal);
        // The count is in bytes. When it is 0, Data stays null and the control gets no creation
        // parameter.
        WORD extra = r.Word();
        if (extra > 0) {
            item.Data = r.P;
            r.P += extra;
        }
        d.Items.push_back(std::move(item));
    }
    return d;
}

// Finds a window that has dialog state and sets ERROR_WINDOW_NOT_DIALOG for one that has none. The
// lock is released on return, so callers take it again before they touch Dialog.
std::shared_ptr<Window> DialogWindow(HWND hDlg)
{
    auto w = Find(hDlg);
    if (!w)
        return nullptr;
    Guard g(S().Lock);
    if (!w->Dialog) {
        g.unlock();
        SetLastError(ERROR_WINDOW_NOT_DIALOG);
        return nullptr;
    }
    return w;
}

// Converts dialog units to pixels: horizontal units are a quarter of the character width and
// vertical ones an eighth of its height. Adding half the divisor rounds to the nearest pixel for
// positive values: 7 units at width 6 give (42 + 2) / 4 = 11. The 64-bit product cannot overflow.
LONG Dlu(LONG units, LONG charSize, LONG per)
{
    return LONG((int64_t(units) * charSize + per / 2) / per);
}

// Tabbing: the next visible, enabled WS_TABSTOP control after `from`.
HWND NextTabStop(HWND dialog, HWND from, bool backwards)
{
    // Only direct children are considered, in the order of the dialog's child list. Their own
    // WS_VISIBLE bit is tested, so the search also works while the dialog itself is still hidden.
    std::vector<HWND> controls;
    {
        Guard g(S().Lock);
        auto d = FindLocked(dialog);
        if (!d)
            return nullptr;
        for (HWND c : d->Children)
            if (auto w = FindLocked(c))
                if ((w->Style & (WS_TABSTOP | WS_VISIBLE)) == (WS_TABSTOP | WS_VISIBLE) &&
                    !(w->Style & WS_DISABLED))
                    controls.push_back(c);
    }
    if (controls.empty())
        return nullptr;
    // Reversing the list lets the same forward search serve both directions.
    if (backwards)
        std::reverse(controls.begin(), controls.end());
    auto it = std::find(controls.begin(), controls.end(), from);
    // Wraps at the end and starts at the front when `from` is null or not a tab stop. With A, B,
    // C, going on from C gives A; backwards the list is C, B, A, so A gives C.
    if (it == controls.end() || ++it == controls.end())
        return controls.front();
    return *it;
}

// Lives on the stack of MessageBoxW, which does not return before the modal loop has ended, so the
// dialog may keep a pointer to it.
struct MessageBoxData {
    LPCWSTR Text;
    UINT Type;
    std::vector<int> Buttons;
};

// Covers the IDs that ButtonsOf can return; the ampersand marks the access key.
const char16_t* ButtonLabel(int id)
{
    switch (id) {
    case IDOK: return u"OK";
    case IDCANCEL: return u"Cancel";
    case IDABORT: return u"&Abort";
    case IDRETRY: return u"&Retry";
    case IDIGNORE: return u"&Ignore";
    case IDYES: return u"&Yes";
    case IDNO: return u"&No";
    case IDTRYAGAIN: return u"&Try Again";
    case IDCONTINUE: return u"&Continue";
    default: return u"";
    }
}

// Lists the buttons from left to right, the order by which MB_DEFBUTTON counts. Unknown types get
// a lone OK, so the list is never empty, and the code that takes its size minus one depends on
// that.
std::vector<int> ButtonsOf(UINT type)
{
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE: return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL: return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO: return {IDYES, IDNO};
    case MB_RETRYCANCEL: return {IDRETRY, IDCANCEL};
    case MB_CANCELTRYCONTINUE: return {IDCANCEL, IDTRYAGAIN, IDCONTINUE};
    default: return {IDOK};
    }
}

INT_PTR CALLBACK MessageBoxProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_INITDIALOG: {
        auto* data = reinterpret_cast<MessageBoxData*>(lParam);
        // Later messages do not carry the data, so it is kept in the window; until this runs,
        // WM_COMMAND and WM_CLOSE find null and do nothing.
        SetWindowLongPtrW(hDlg, DWLP_USER, lParam);
        RECT client{};
        GetClientRect(hDlg, &client);
        HINSTANCE none = nullptr;
        // The text and the buttons are the platform's own controls; when the
        // GDI area has not registered them, the box still works without them.
        CreateWindowExW(0, u"Static", data->Text, WS_CHILD | WS_VISIBLE, BoxMargin, BoxMargin,
                        client.right - 2 * BoxMargin, client.bottom - 3 * BoxMargin - ButtonHeight, hDlg,
                        reinterpret_cast<HMENU>(uintptr_t(MessageBoxTextId)), none, nullptr);
        LONG n = LONG(data->Buttons.size());
        // Aligns the row to the right margin. With a client width of 300 and two buttons, x is 300
        // - 12 - 176 - 8 = 104; the second button starts at 200 and ends at 288, 12 short of the
        // edge.
        LONG x = client.right - BoxMargin - n * ButtonWidth - (n - 1) * ButtonGap;
        // MB_DEFBUTTON2 is 0x100 and becomes index 1. An index past the end is held to the last
        // button, so MB_OK with MB_DEFBUTTON3 still picks OK.
        size_t def = std::min<size_t>((data->Type & MB_DEFMASK) >> 8, data->Buttons.size() - 1);
        HWND focus = nullptr;
        for (size_t i = 0; i < data->Buttons.size(); ++i) {
            int id = data->Buttons[i];
            HWND b = CreateWindowExW(0, u"Button", ButtonLabel(id),
                                     WS_CHILD | WS_VISIBLE | WS_TABSTOP | (i == def ? DefaultButtonStyle : ButtonStyle),
                                     x, client.bottom - BoxMargin - ButtonHeight, ButtonWidth, ButtonHeight, hDlg,
                                     reinterpret_cast<HMENU>(uintptr_t(id)), none, nullptr);
            if (i == def)
                focus = b;
            x += ButtonWidth + ButtonGap;
        }
        if (focus != nullptr)
            SetFocus(focus);
        // FALSE tells CreateDialogFrom to leave the focus alone; TRUE would move it from the
        // default button to the first tab stop.
        return FALSE;
    }
    case WM_COMMAND: {
        auto* data = reinterpret_cast<MessageBoxData*>(GetWindowLongPtrW(hDlg, DWLP_USER));
        if (data == nullptr)
            return FALSE;
        int id = LOWORD(wParam);
        // Only buttons the box really has may end it, so Escape does nothing on a Yes/No box,
        // where IDCANCEL is not in the list.
        bool known = std::find(data->Buttons.begin(), data->Buttons.end(), id) != data->Buttons.end();
        // Escape (IDCANCEL) closes a box that has only OK, as OK.
        if (!known && id == IDCANCEL && data->Buttons.size() == 1 && data->Buttons[0] == IDOK) {
            id = IDOK;
            known = true;
        }
        if (known)
            EndDialog(hDlg, id);
        return TRUE;
    }
    case WM_CLOSE: {
        auto* data = reinterpret_cast<MessageBoxData*>(GetWindowLongPtrW(hDlg, DWLP_USER));
        // TRUE keeps DefDlgProcW from turning the close into a posted IDCANCEL. A box with neither
        // Cancel nor a lone OK stays up.
        if (data == nullptr)
            return TRUE;
        auto& b = data->Buttons;
        if (std::find(b.begin(), b.end(), IDCANCEL) != b.end())
            EndDialog(hDlg, IDCANCEL);
        else if (b.size() == 1 && b[0] == IDOK)
            EndDialog(hDlg, IDOK);
        return TRUE;
    }
    default:
        return FALSE;
    }
}

// A template of a dialog without items, in the resource compiler's layout.
std::vector<WORD> EmptyTemplate(DWORD style, DWORD exStyle, short cx, short cy, std::u16string_view title)
{
    // Writes the classic form that Parse reads. The style must not contain DS_SETFONT, because no
    // font fields follow the title.
    std::vector<WORD> t;
    // The low word goes first, to match how Reader::Dword reads the two back.
    auto dword = [&](DWORD d) {
        t.push_back(WORD(d & 0xFFFF));
        t.push_back(WORD(d >> 16));
    };
    dword(style);
    dword(exStyle);
    t.push_back(0);     // no items
    // Position x and y, left at 0.
    t.push_back(0);
    t.push_back(0);
    t.push_back(WORD(cx));
    t.push_back(WORD(cy));
    t.push_back(0);     // no menu
    t.push_back(0);     // the dialog class
    for (char16_t c : title)
        t.push_back(WORD(c));
    t.push_back(0);
    return t;
}

}  // namespace

// The caller holds S().Lock. Afterwards the window no longer counts as a dialog, and a modal loop
// still running on it stops at its next check.
void ForgetDialogLocked(Window& w)
{
    w.Dialog.reset();
}

// Returns a copy, so the caller can look through it without the lock while boxes come and go.
std::vector<MessageBoxInfo> MessageBoxes()
{
    Guard g(S().Lock);
    return B().Active;
}

std::vector<MessageBoxInfo> MessageBoxHistory()
{
    Guard g(S().Lock);
    return B().History;
}

// Waits until a box is up and reports the newest one. The event stays set while a box is up, so
// the call returns at once if one already is.
bool WaitForMessageBox(MessageBoxInfo* box, DWORD timeoutMs)
{
    LARGE_INTEGER timeout;
    // A negative value is a time relative to now in units of 100 ns: 500 ms becomes -5,000,000.
    // INFINITE passes no timeout at all.
    timeout.QuadPart = -LONGLONG(timeoutMs) * 10000;
    NTSTATUS status = KeWaitForSingleObject(&B().AnyUp, UserRequest, UserMode, FALSE,
                                            timeoutMs == INFINITE ? nullptr : &timeout);
    if (status != STATUS_SUCCESS)
        return false;
    Guard g(S().Lock);
    // The box may have closed between the wake-up and taking the lock, and that counts as no box.
    if (B().Active.empty())
        return false;
    if (box != nullptr)
        *box = B().Active.back();
    return true;
}

// Answers as a click would, but by posting, so the box is closed on its own thread. True means the
// answer was queued, not that the box has gone.
bool AnswerMessageBox(HWND box, int buttonId)
{
    {
        Guard g(S().Lock);
        auto& active = B().Active;
        auto it = std::find_if(active.begin(), active.end(), [&](const MessageBoxInfo& b) { return b.Box == box; });
        if (it == active.end() || std::find(it->Buttons.begin(), it->Buttons.end(), buttonId) == it->Buttons.end())
            return false;
    }
    // May be null when the button control could not be created; the box goes by the ID in wParam,
    // so the answer still works.
    HWND button = GetDlgItem(box, buttonId);
    return PostMessageW(box, WM_COMMAND, MAKEWPARAM(buttonId, BnClicked), reinterpret_cast<LPARAM>(button)) != 0;
}

}  // namespace user32

namespace user32 {
HWND CreateDialogFrom(HINSTANCE hInstance, LPCDLGTEMPLATEW lpTemplate, HWND hWndParent, DLGPROC lpDialogFunc,
                      LPARAM dwInitParam, bool modal);
}  // namespace user32

using namespace user32;

extern "C" {

// The dialog procedure is called first and the defaults below apply only if it returns 0. The
// shared pointer keeps the window object alive even if the procedure destroys the window.
LRESULT WINAPI DefDlgProcW(HWND hDlg, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    auto w = Find(hDlg);
    if (!w)
        return 0;
    DLGPROC proc = nullptr;
    bool hasFields;
    {
        Guard g(S().Lock);
        // DWLP_USER is the offset just past the message result and the procedure, so this many
        // extra bytes mean both exist. A window of another class may have registered fewer, and is
        // then treated as having no procedure.
        hasFields = w->Extra.size() >= size_t(DWLP_USER);
    }
    if (hasFields) {
        proc = reinterpret_cast<DLGPROC>(GetWindowLongPtrW(hDlg, DWLP_DLGPROC));
        // Cleared before each call, so a procedure that handles a message without setting a result
        // returns 0 and not the value of an earlier message.
        SetWindowLongPtrW(hDlg, DWLP_MSGRESULT, 0);
    }
    INT_PTR handled = proc != nullptr ? proc(hDlg, Msg, wParam, lParam) : 0;
    // The procedure may have destroyed the window, after which its window bytes can no longer be
    // read.
    if (!IsWindow(hDlg))
        return handled;
    if (handled) {
        // For these messages the procedure's return value is itself the answer, such as a brush;
        // for others it only means handled, and the answer is in DWLP_MSGRESULT.
        switch (Msg) {
        case WM_CTLCOLORMSGBOX:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLORDLG:
        case WM_CTLCOLORSCROLLBAR:
        case WM_CTLCOLORSTATIC:
        case WM_COMPAREITEM:
        case WM_QUERYDRAGICON:
        case WM_INITDIALOG:
            return handled;
        default:
            return hasFields ? GetWindowLongPtrW(hDlg, DWLP_MSGRESULT) : handled;
        }
    }
    switch (Msg) {
    case WM_INITDIALOG:
        return 0;
    case WM_CLOSE: {
        // Closing becomes a Cancel command for the dialog procedure to act on, and the window is
        // not destroyed here. A disabled Cancel button blocks it; a missing one does not.
        HWND cancel = GetDlgItem(hDlg, IDCANCEL);
        if (cancel == nullptr || IsWindowEnabled(cancel))
            PostMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BnClicked), reinterpret_cast<LPARAM>(cancel));
        return 0;
    }
    case WM_ERASEBKGND: {
        BOOL (*erase)(HWND, HDC, HBRUSH);
        {
            Guard g(S().Lock);
            erase = S().Hooks.EraseBackground;
        }
        if (erase == nullptr)
            return 1;
        // Sent to the dialog itself, so its procedure can choose the background brush; null falls
        // back to the dialog face colour.
        auto brush = reinterpret_cast<HBRUSH>(
            SendMessageW(hDlg, WM_CTLCOLORDLG, wParam, reinterpret_cast<LPARAM>(hDlg)));
        if (brush == nullptr)
            brush = reinterpret_cast<HBRUSH>(COLOR_3DFACE + 1);
        erase(hDlg, reinterpret_cast<HDC>(wParam), brush);
        return 1;
    }
    case WM_SETFONT: {
        Guard g(S().Lock);
        if (w->Dialog)
            w->Dialog->Font = reinterpret_cast<HFONT>(wParam);
        return 0;
    }
    case WM_GETFONT: {
        Guard g(S().Lock);
        return w->Dialog ? reinterpret_cast<LRESULT>(w->Dialog->Font) : 0;
    }
    // The answer when the dialog procedure does not give one of its own: OK is the default button.
    case DM_GETDEFID:
        return MAKELONG(IDOK, DC_HASDEFID);
    case WM_NCDESTROY: {
        HFONT font = nullptr;
        HWND disabled = nullptr;
        void (*deleteFont)(HFONT);
        {
            Guard g(S().Lock);
            if (w->Dialog && w->Dialog->OwnsFont)
                font = w->Dialog->Font;
            if (w->Dialog) {
                disabled = w->Dialog->DisabledOwner;
                // Cleared as it is taken, here and in the other places that enable the owner, so
                // the owner is not enabled a second time after something else has disabled it.
                w->Dialog->DisabledOwner = nullptr;
            }
            deleteFont = S().Hooks.DeleteDialogFont;
        }
        // A modal dialog destroyed without EndDialog gives its owner back too.
        if (disabled != nullptr && IsWindow(disabled))
            EnableWindow(disabled, TRUE);
        if (font != nullptr && deleteFont != nullptr)
            deleteFont(font);
        return DefWindowProcW(hDlg, Msg, wParam, lParam);
    }
    default:
        return DefWindowProcW(hDlg, Msg, wParam, lParam);
    }
}

HWND WINAPI CreateDialogIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW lpTemplate, HWND hWndParent,
                                       DLGPROC lpDialogFunc, LPARAM dwInitParam)
{
    // Modeless: the owner stays enabled and the caller's own message loop serves the dialog.
    return CreateDialogFrom(hInstance, lpTemplate, hWndParent, lpDialogFunc, dwInitParam, false);
}

}  // extern "C"

namespace user32 {

// A modal dialog disables its owner before WM_INITDIALOG, as the platform's
// does, so the dialog procedure already sees its owner disabled.
HWND CreateDialogFrom(HINSTANCE hInstance, LPCDLGTEMPLATEW lpTemplate, HWND hWndParent, DLGPROC lpDialogFunc,
                      LPARAM dwInitParam, bool modal)
{
    if (lpTemplate == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    DialogTemplate d = Parse(lpTemplate);
    GdiHooks hooks;
    {
        Guard g(S().Lock);
        // Copied so that the hooks can be called without holding the lock.
        hooks = S().Hooks;
    }
    HFONT font = nullptr;
    // The cell used when no font can be made or measured; it makes a dialog unit 2 pixels in both
    // directions.
    SIZE charSize{8, 16};
    if ((d.Style & DS_SETFONT) && hooks.CreateDialogFont != nullptr)
        font = hooks.CreateDialogFont(d.Face.c_str(), d.Points, d.Weight, d.Italic);
    if (font != nullptr && hooks.DialogFontUnits != nullptr) {
        SIZE units{};
        // A zero size would collapse the whole layout, so such a measurement is ignored.
        if (hooks.DialogFontUnits(font, &units) && units.cx > 0 && units.cy > 0)
            charSize = units;
    }
    DWORD style = d.Style;
    DWORD exStyle = d.ExStyle;
    if (style & DS_MODALFRAME)
        exStyle |= WS_EX_DLGMODALFRAME;
    // The template gives the size of the client area. At 8 by 16, 100 by 50 units become 200 by
    // 100 pixels, and the call below grows that by the frame.
    RECT r{0, 0, Dlu(d.Cx, charSize.cx, 4), Dlu(d.Cy, charSize.cy, 8)};
    AdjustWindowRectEx(&r, style, FALSE, exStyle);
    // After the adjustment r.left and r.top hold the frame's offset, zero or negative, so adding
    // them puts the client area, not the frame, at the template's position.
    LONG x = Dlu(d.X, charSize.cx, 4) + r.left;
    LONG y = Dlu(d.Y, charSize.cy, 8) + r.top;
    // Template positions count from the owner's client area. A child window already uses its
    // parent's coordinates, and DS_ABSALIGN asks for screen coordinates, so neither is shifted.
    if (!(style & DS_ABSALIGN) && hWndParent != nullptr && !(style & WS_CHILD)) {
        POINT origin{0, 0};
        ClientToScreen(hWndParent, &origin);
        x += origin.x;
        y += origin.y;
    }
    // Replaces the position worked out above, and centres in the screen without the taskbar.
    if (style & DS_CENTER) {
        x = (ScreenWidth - (r.right - r.left)) / 2;
        y = (ScreenHeight - TaskbarHeight - (r.bottom - r.top)) / 2;
    }
    LPCWSTR className = DialogClassName;
    // A class ordinal comes before a class name; with neither, the standard dialog class is used.
    if (d.ClassAtom != 0)
        className = MAKEINTRESOURCEW(d.ClassAtom);
    else if (!d.Class.empty())
        className = d.Class.c_str();
    // Created hidden even if the template says visible, so that the items and WM_INITDIALOG are
    // done before anything is shown.
    HWND h = CreateWindowExW(exStyle, className, d.Title.c_str(), style & ~WS_VISIBLE, x, y, r.right - r.left,
                             r.bottom - r.top, hWndParent, nullptr, hInstance, nullptr);
    if (h == nullptr) {
        // There is no dialog state yet to own the font, so it has to be released here.
        if (font != nullptr && hooks.DeleteDialogFont != nullptr)
            hooks.DeleteDialogFont(font);
        return nullptr;
    }
    {
        auto w = Find(h);
        Guard g(S().Lock);
        if (w) {
            w->Dialog = std::make_unique<DialogState>();
            w->Dialog->Font = font;
            w->Dialog->OwnsFont = font != nullptr;
            w->Dialog->CharSize = charSize;
        }
    }
    // Set only after the window exists, so the dialog procedure does not see the messages sent
    // during creation, such as WM_CREATE.
    SetWindowLongPtrW(h, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(lpDialogFunc));
    // An owner that was already disabled is neither touched nor recorded, so closing this dialog
    // does not enable it by mistake. That matters when something else had disabled it.
    if (modal && hWndParent != nullptr && IsWindowEnabled(hWndParent)) {
        EnableWindow(hWndParent, FALSE);
        auto w = Find(h);
        Guard g(S().Lock);
        if (w && w->Dialog) {
            w->Dialog->Modal = true;
            w->Dialog->DisabledOwner = hWndParent;
        }
    }
    if (font != nullptr)
        SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    for (const ItemTemplate& item : d.Items) {
        LPCWSTR cls = item.Class.c_str();
        for (const AtomClass& a : AtomClasses)
            if (item.ClassAtom == a.Atom)
                cls = a.Name;
        // Comparing the pointers tells whether the table held a name: cls still points at the
        // item's own text when no atom matched. The atom itself is then passed as the class.
        if (item.ClassAtom != 0 && cls == item.Class.c_str())
            cls = MAKEINTRESOURCEW(item.ClassAtom);
        std::u16string title = item.TitleOrdinal != 0 ? std::u16string() : item.Title;
        HWND c = CreateWindowExW(item.ExStyle | WS_EX_NOPARENTNOTIFY, cls, title.c_str(), item.Style | WS_CHILD,
                                 Dlu(item.X, charSize.cx, 4), Dlu(item.Y, charSize.cy, 8),
                                 Dlu(item.Cx, charSize.cx, 4), Dlu(item.Cy, charSize.cy, 8), h,
                                 reinterpret_cast<HMENU>(uintptr_t(item.Id)), hInstance,
                                 const_cast<BYTE*>(item.Data));
        // By default one failed control fails the whole dialog, and destroying it lets
        // WM_NCDESTROY give the owner back. DS_NOFAILCREATE skips the control instead, which
        // message boxes use.
        if (c == nullptr) {
            if (!(style & DS_NOFAILCREATE)) {
                DestroyWindow(h);
                return nullptr;
            }
            continue;
        }
        if (font != nullptr)
            SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    }
    // Found before WM_INITDIALOG because that message carries it as the control about to get the
    // focus.
    HWND first = NextTabStop(h, nullptr, false);
    LRESULT focus = SendMessageW(h, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), dwInitParam);
    // The dialog procedure may destroy the dialog while it is being set up.
    if (!IsWindow(h))
        return nullptr;
    // A zero answer means the procedure has placed the focus itself.
    if (focus && first != nullptr)
        SetFocus(first);
    if (style & WS_VISIBLE)
        ShowWindow(h, SW_SHOWNORMAL);
    // Showing the window sends messages, and their handlers may destroy it, so it is checked once
    // more.
    return IsWindow(h) ? h : nullptr;
}

}  // namespace user32

extern "C" {

INT_PTR WINAPI DialogBoxIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW hDialogTemplate, HWND hWndParent,
                                       DLGPROC lpDialogFunc, LPARAM dwInitParam)
{
    // The top-level window above the given one is the owner, so passing a control disables its
    // whole window. The desktop must not be disabled and counts as no owner.
    HWND owner = hWndParent != nullptr && IsWindow(hWndParent) ? GetAncestor(hWndParent, GA_ROOT) : nullptr;
    if (IsDesktop(owner))
        owner = nullptr;
    HWND h = CreateDialogFrom(hInstance, hDialogTemplate, owner, lpDialogFunc, dwInitParam, true);
    if (h == nullptr)
        return -1;
    auto w = Find(h);
    bool ended;
    {
        Guard g(S().Lock);
        // Set again here because CreateDialogFrom marks the dialog as modal only when it disabled
        // an owner.
        w->Dialog->Modal = true;
        // EndDialog may already have been called from WM_INITDIALOG; the dialog is then never
        // shown and the loop stops at its first check.
        ended = w->Dialog->Ended;
    }
    if (!ended)
        ShowWindow(h, SW_SHOWNORMAL);
    bool idleMessages = !(TemplateStyle(hDialogTemplate) & DS_NOIDLEMSG);
    for (;;) {
        {
            Guard g(S().Lock);
            if (w->Gone || w->Dialog == nullptr || w->Dialog->Ended)
                break;
        }
        MSG msg;
        // No window filter, so the thread's other windows keep getting their messages while the
        // dialog runs.
        if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (idleMessages && owner != nullptr)
                SendMessageW(owner, WM_ENTERIDLE, MSGF_DIALOGBOX, reinterpret_cast<LPARAM>(h));
            {
                // The owner's WM_ENTERIDLE handler may have ended the dialog, so the state is
                // checked again before going on to the next message.
                Guard g(S().Lock);
                if (w->Gone || w->Dialog == nullptr || w->Dialog->Ended)
                    break;
            }
            if (!PumpOne(&msg))
                break;
        } else if (msg.message == WM_QUIT) {
            // The quit message has been taken off the queue, so it is posted again for the outer
            // message loop to see. The dialog then closes with result 0.
            PostQuitMessage(int(msg.wParam));
            break;
        }
        // IsDialogMessageW dispatches what it accepts, so only messages for other windows are
        // dispatched here.
        if (!IsDialogMessageW(h, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    INT_PTR result = 0;
    HWND disabled = nullptr;
    {
        Guard g(S().Lock);
        if (w->Dialog) {
            // A dialog that went away without EndDialog returns 0, unlike the -1 for one that
            // could not be created.
            result = w->Dialog->Ended ? w->Dialog->Result : 0;
            // Null after EndDialog, which has already enabled the owner; still set when the loop
            // stopped for another reason, such as WM_QUIT.
            disabled = w->Dialog->DisabledOwner;
            w->Dialog->DisabledOwner = nullptr;
        }
    }
    // The owner is enabled before the dialog goes, so activation returns to it.
    if (disabled != nullptr && IsWindow(disabled)) {
        EnableWindow(disabled, TRUE);
        // Only a window of this thread is made active.
        if (GetWindowThreadProcessId(disabled, nullptr) == GetCurrentThreadId())
            SetActiveWindow(disabled);
    }
    if (IsWindow(h))
        DestroyWindow(h);
    return result;
}

HWND WINAPI CreateDialogParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam)
{
    LPCDLGTEMPLATEW tmpl = FindTemplate(hInstance, lpTemplateName);
    return tmpl != nullptr ? CreateDialogIndirectParamW(hInstance, tmpl, hWndParent, lpDialogFunc, dwInitParam)
                           : nullptr;
}

INT_PTR WINAPI DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam)
{
    LPCDLGTEMPLATEW tmpl = FindTemplate(hInstance, lpTemplateName);
    return tmpl != nullptr ? DialogBoxIndirectParamW(hInstance, tmpl, hWndParent, lpDialogFunc, dwInitParam) : -1;
}

// Records the result and hides the dialog but does not destroy it. For a modal dialog the loop
// does that once it sees Ended; a modeless one is merely left hidden.
BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult)
{
    auto w = DialogWindow(hDlg);
    if (!w)
        return FALSE;
    HWND disabled;
    {
        Guard g(S().Lock);
        w->Dialog->Ended = true;
        w->Dialog->Result = nResult;
        disabled = w->Dialog->DisabledOwner;
        w->Dialog->DisabledOwner = nullptr;
    }
    // Enabled before the dialog is hidden, so the owner can take the activation; hiding first
    // could pass it to another window.
    if (disabled != nullptr && IsWindow(disabled))
        EnableWindow(disabled, TRUE);
    SetWindowPos(hDlg, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_HIDEWINDOW);
    // Wakes the modal loop, wherever EndDialog was called from.
    PostMessageW(hDlg, WM_NULL, 0, 0);
    return TRUE;
}

// Searches direct children only and returns the first match, so with duplicate IDs the earlier
// child wins. IDs compare as signed, so a 32-bit -1 can be found too.
HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem)
{
    auto w = Find(hDlg);
    if (!w)
        return nullptr;
    Guard g(S().Lock);
    for (HWND c : w->Children)
        if (auto cw = FindLocked(c); cw && LONG(cw->Id) == nIDDlgItem)
            return c;
    g.unlock();
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

int WINAPI GetDlgCtrlID(HWND hWnd)
{
    auto w = Find(hWnd);
    if (!w)
        return 0;
    Guard g(S().Lock);
    // On a window that is not a child, Id is not a control ID, so the answer is 0.
    return IsChildWindow(*w) ? int(w->Id) : 0;
}

BOOL WINAPI SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString)
{
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    return item != nullptr ? SetWindowTextW(item, lpString) : FALSE;
}

UINT WINAPI GetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPWSTR lpString, int cchMax)
{
    // Emptied first, so the caller reads an empty string and not old contents when the item does
    // not exist.
    if (lpString != nullptr && cchMax > 0)
        lpString[0] = 0;
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    return item != nullptr ? UINT(GetWindowTextW(item, lpString, cchMax)) : 0;
}

// A result of 0 can mean a missing item as well as the control's own answer.
LRESULT WINAPI SendDlgItemMessageW(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    return item != nullptr ? SendMessageW(item, Msg, wParam, lParam) : 0;
}

// TRUE means the message has been dealt with, including translation and dispatch, so the caller
// must not dispatch it again. FALSE is for messages outside this dialog.
BOOL WINAPI IsDialogMessageW(HWND hDlg, LPMSG lpMsg)
{
    if (lpMsg == nullptr || hDlg == nullptr || !IsWindow(hDlg))
        return FALSE;
    if (lpMsg->hwnd != hDlg && !IsChild(hDlg, lpMsg->hwnd))
        return FALSE;
    if (lpMsg->message == WM_KEYDOWN &&
        (lpMsg->wParam == VkEscape || lpMsg->wParam == VkReturn || lpMsg->wParam == VkTab)) {
        // The control with the key is asked first, so that one which wants all keys, such as a
        // multi-line edit, gets Enter and Escape as ordinary input.
        LRESULT code = lpMsg->hwnd != nullptr ? SendMessageW(lpMsg->hwnd, WM_GETDLGCODE, lpMsg->wParam,
                                                             reinterpret_cast<LPARAM>(lpMsg))
                                              : 0;
        if (!(code & (DLGC_WANTALLKEYS | DLGC_WANTMESSAGE))) {
            if (lpMsg->wParam == VkTab) {
                if (!(code & DLGC_WANTTAB))
                    if (HWND next = NextTabStop(hDlg, GetFocus(), (GetKeyState(0x10) & 0x8000) != 0))
                        SetFocus(next);
                return TRUE;
            }
            int id = IDCANCEL;
            if (lpMsg->wParam == VkReturn) {
                LRESULT def = SendMessageW(hDlg, DM_GETDEFID, 0, 0);
                // The answer carries its own mark: MAKELONG(IDOK, DC_HASDEFID) has 0x534B in the
                // high word and 1 in the low word. Anything without the mark means OK.
                id = HIWORD(def) == DC_HASDEFID ? LOWORD(def) : IDOK;
            }
            // Sent even when the dialog has no control with that ID, with a null lParam, so Escape
            // can cancel a dialog without a Cancel button.
            SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(id, BnClicked), reinterpret_cast<LPARAM>(GetDlgItem(hDlg, id)));
            return TRUE;
        }
    }
    TranslateMessage(lpMsg);
    DispatchMessageW(lpMsg);
    return TRUE;
}

BOOL WINAPI MapDialogRect(HWND hDlg, LPRECT lpRect)
{
    auto w = DialogWindow(hDlg);
    if (!w || lpRect == nullptr)
        return FALSE;
    SIZE c;
    {
        Guard g(S().Lock);
        // The cell size saved at creation, so the result lines up with the dialog's items. At 8 by
        // 16, a right edge of 50 becomes 100 and a bottom of 14 becomes 28.
        c = w->Dialog->CharSize;
    }
    lpRect->left = Dlu(lpRect->left, c.cx, 4);
    lpRect->right = Dlu(lpRect->right, c.cx, 4);
    lpRect->top = Dlu(lpRect->top, c.cy, 8);
    lpRect->bottom = Dlu(lpRect->bottom, c.cy, 8);
    return TRUE;
}

LONG WINAPI GetDialogBaseUnits(VOID)
{
    // Width in the low word and height in the high word, the same default cell CreateDialogFrom
    // starts from; a dialog with its own font needs MapDialogRect.
    return MAKELONG(8, 16);
}

int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType)
{
    // A stale owner is dropped rather than refused, so the message is still shown.
    if (hWnd != nullptr && !IsWindow(hWnd))
        hWnd = nullptr;
    MessageBoxData data{lpText != nullptr ? lpText : u"", uType, ButtonsOf(uType)};
    std::u16string text = data.Text;
    std::u16string caption = lpCaption != nullptr ? lpCaption : u"Error";
    // Size in dialog units (2 pixels each with the default font): wide
    // enough for the text on one line and the buttons.
    LONG n = LONG(data.Buttons.size());
    // A 10-character text with OK and Cancel gives max(70, 184) + 24 = 208 pixels, written as 104
    // units, which become 208 pixels again. Halving works because the template names no font, so
    // the default cell applies.
    LONG width = std::max<LONG>(LONG(text.size()) * CharWidth, n * ButtonWidth + (n - 1) * ButtonGap) + 2 * BoxMargin;
    LONG height = 3 * BoxMargin + TextLineHeight + ButtonHeight;
    std::vector<WORD> tmpl =
        EmptyTemplate(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_NOFAILCREATE | DS_CENTER,
                      (uType & MB_TOPMOST) ? WS_EX_TOPMOST : 0, short(width / 2), short(height / 2), caption);
    // Task-modal boxes without an owner disable every window of the thread.
    std::vector<HWND> disabled;
    // Only windows now enabled are collected, so those disabled earlier stay so afterwards. The
    // calls to EnableWindow wait until the lock is released, since they send messages.
    if (hWnd == nullptr && (uType & MB_TASKMODAL)) {
        DWORD self = GetCurrentThreadId();
        Guard g(S().Lock);
        for (HWND t : TopLevelWindowsLocked())
            if (auto w = FindLocked(t); w && w->ThreadId == self && !(w->Style & WS_DISABLED))
                disabled.push_back(t);
    }
    for (HWND t : disabled)
        EnableWindow(t, FALSE);

    // The box is recorded once it exists, from its WM_INITDIALOG on.
    struct Recorder {
        // What WM_INITDIALOG needs: the data for MessageBoxProc and the details for the record.
        MessageBoxData* Data;
        HWND Owner;
        std::u16string Text;
        std::u16string Caption;
        UINT Type;
    };
    HWND owner = hWnd != nullptr ? GetAncestor(hWnd, GA_ROOT) : nullptr;
    struct Hook {
        static INT_PTR CALLBACK Proc(HWND h, UINT msg, WPARAM wp, LPARAM lp)
        {
            if (msg == WM_INITDIALOG) {
                auto* r = reinterpret_cast<Recorder*>(lp);
                MessageBoxInfo info{h, r->Owner, GetCurrentThreadId(), r->Text, r->Caption, r->Type, r->Data->Buttons};
                // Runs before the box is recorded, so whoever finds it in the list can already
                // look up its buttons. It expects the MessageBoxData and not the recorder, hence
                // the changed lParam.
                INT_PTR result = MessageBoxProc(h, msg, wp, reinterpret_cast<LPARAM>(r->Data));
                {
                    Guard g(S().Lock);
                    B().Active.push_back(info);
                    B().History.push_back(info);
                }
                // Set after the entry is in the list, so a waiter that wakes up finds it there.
                KeSetEvent(&B().AnyUp, IO_NO_INCREMENT, FALSE);
                return result;
            }
            if (msg == WM_NCDESTROY) {
                bool none;
                {
                    Guard g(S().Lock);
                    auto& a = B().Active;
                    a.erase(std::remove_if(a.begin(), a.end(), [&](const MessageBoxInfo& b) { return b.Box == h; }),
                            a.end());
                    none = a.empty();
                }
                // The event stays set while another box, perhaps on another thread, is still up.
                if (none)
                    KeClearEvent(&B().AnyUp);
                // FALSE lets DefDlgProcW go on with its own clean-up for this message.
                return FALSE;
            }
            return MessageBoxProc(h, msg, wp, lp);
        }
    };
    Recorder recorder{&data, owner, text, caption, uType};
    INT_PTR result = DialogBoxIndirectParamW(nullptr, reinterpret_cast<LPCDLGTEMPLATEW>(tmpl.data()), owner,
                                             Hook::Proc, reinterpret_cast<LPARAM>(&recorder));
    for (HWND t : disabled)
        if (IsWindow(t))
            EnableWindow(t, TRUE);
    // A button ID is positive, so both -1 for a box that could not be made and 0 for one cut short
    // come out as 0.
    return result > 0 ? int(result) : 0;
}

// Makes no sound and reports success for any type.
BOOL WINAPI MessageBeep(UINT uType)
{
    return TRUE;
}

}  // extern "C"
