// Menus: their items, menu templates (LoadMenuIndirectW, LoadMenuW), and
// TrackPopupMenu's modal loop with the scripted choice for tests.
#include <algorithm>
#include <cstring>

#include "machine/machine.h"
#include "user32/wminternal.h"

namespace user32 {
namespace {

// Menus live in one table keyed by handle value, and functions look a menu up there afresh, so a
// destroyed menu is simply not found. S().Lock guards the table, the items and the stack of
// tracked menus; functions ending in Locked expect the caller to hold it. TrackPopupMenuEx pushes
// a Track, sets AnyUp and pumps messages on the owner's thread until Done is set. ChooseMenuItem,
// DismissMenu and EndMenu end that loop through Finish, which takes the lock itself, so they
// release it before the call.
constexpr int MenuOrder = machine::ServicesOrder + 56;
constexpr uintptr_t FirstMenuValue = 0x00300010;
// The first handles are 0x00300010, 0x00300014 and 0x00300018. A handle is not reused until Boot
// resets the counter, so a stale one does not come to name a newer menu.
constexpr uintptr_t MenuStep = 4;
constexpr int MaxTemplateDepth = 8;
constexpr WPARAM VkEscape = 0x1B;

struct MenuItem {
    UINT Flags = 0;
    // For a popup item this holds the submenu's handle value, not a command, so searches by
    // command must skip it.
    UINT_PTR Id = 0;
    // A handle rather than a pointer: the submenu can be destroyed on its own, after which looking
    // it up gives null.
    HMENU Sub = nullptr;
    std::u16string Text;
};

struct Menu {
    HMENU Handle = nullptr;
    bool Popup = false;
    ULONG ProcessId = 0;
    std::vector<MenuItem> Items;
    UINT Default = UINT(-1);
};

// One TrackPopupMenu in progress.
struct Track {
    HMENU Menu = nullptr;
    HWND Owner = nullptr;
    DWORD ThreadId = 0;
    POINT At{};
    UINT Flags = 0;
    // Taken when tracking starts and not updated; DismissMenu decides by it.
    bool OwnerWasForeground = false;
    bool Done = false;
    // Zero means that nothing was chosen.
    UINT Choice = 0;
};

struct Menus {
    // The shared_ptr lets a function go on using a menu that it has just erased from the table.
    std::map<uintptr_t, std::shared_ptr<Menu>> Table;
    uintptr_t Next = FirstMenuValue;
    std::vector<std::shared_ptr<Track>> Tracks;     // innermost last
    KEVENT AnyUp;                                   // notification: set while a menu is tracked
};

Menus& M()
{
    // Made on first use and not deleted, so it is still there while other statics are being
    // destroyed.
    static Menus* menus = new Menus;
    return *menus;
}

void Boot(machine::Machine&)
{
    {
        Guard g(S().Lock);
        M().Table.clear();
        M().Next = FirstMenuValue;
        M().Tracks.clear();
    }
    KeInitializeEvent(&M().AnyUp, NotificationEvent, FALSE);
}

// The comma expression gives the registration a value, so that it can run as the initializer of a
// namespace-scope constant.
const bool Registered = (machine::RegisterSubsystem(MenuOrder, Boot, nullptr), true);

std::shared_ptr<Menu> FindMenuLocked(HMENU h)
{
    auto it = M().Table.find(reinterpret_cast<uintptr_t>(h));
    return it == M().Table.end() ? nullptr : it->second;
}

// The menu of the calling process, or null with ERROR_INVALID_MENU_HANDLE.
std::shared_ptr<Menu> OwnMenuLocked(HMENU h)
{
    auto m = FindMenuLocked(h);
    if (!m || m->ProcessId != CurrentProcessId()) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return nullptr;
    }
    return m;
}

// Records the calling process as the owner, which OwnMenuLocked later compares with its caller.
HMENU NewMenuLocked(bool popup)
{
    auto m = std::make_shared<Menu>();
    m->Handle = reinterpret_cast<HMENU>(M().Next);
    M().Next += MenuStep;
    m->Popup = popup;
    m->ProcessId = CurrentProcessId();
    M().Table[reinterpret_cast<uintptr_t>(m->Handle)] = m;
    return m->Handle;
}

void DestroyMenuLocked(HMENU h)
{
    auto m = FindMenuLocked(h);
    if (!m)
        return;
    // Erased before its submenus are visited, so a menu that is reached again through its own
    // submenus is no longer found and the recursion ends. The local shared_ptr keeps Items alive
    // for the loop.
    M().Table.erase(reinterpret_cast<uintptr_t>(h));
    for (const MenuItem& item : m->Items)
        if (item.Sub != nullptr)
            DestroyMenuLocked(item.Sub);
}

// The item by position or command (a command is looked for in submenus too).
MenuItem* ItemLocked(Menu& m, UINT at, UINT flags, Menu** holder = nullptr)
{
    // A position counts only in this menu. The pointer returned points into Items, so it holds
    // only while the lock is held and that vector is unchanged.
    if (flags & MF_BYPOSITION) {
        if (at >= m.Items.size())
            return nullptr;
        if (holder)
            *holder = &m;
        return &m.Items[at];
    }
    // Depth first, in item order: with a popup containing command 20 followed by a plain item 20,
    // the one in the popup is found. The holder is then the submenu, not the menu the search began
    // with.
    for (MenuItem& item : m.Items) {
        if (!(item.Flags & MF_POPUP) && item.Id == at) {
            if (holder)
                *holder = &m;
            return &item;
        }
        if (item.Sub != nullptr)
            if (auto sub = FindMenuLocked(item.Sub))
                if (MenuItem* found = ItemLocked(*sub, at, flags, holder))
                    return found;
    }
    return nullptr;
}

// Sets the item's flags under mask to those of flags; false when there is
// no such item, else the bits they replaced.
bool SwapItemFlags(HMENU menu, UINT at, UINT flags, UINT mask, UINT* previous)
{
    Guard g(S().Lock);
    auto m = FindMenuLocked(menu);
    MenuItem* item = m ? ItemLocked(*m, at, flags) : nullptr;
    if (item == nullptr)
        return false;
    *previous = item->Flags & mask;
    // Bits outside the mask do not reach the item, so a caller may pass its lookup flags along.
    // For CheckMenuItem with MF_BYPOSITION and MF_CHECKED, 0x408 & 0x8 leaves 0x8 to be stored.
    item->Flags = (item->Flags & ~mask) | (flags & mask);
    return true;
}

bool MakeItem(UINT flags, UINT_PTR id, LPCWSTR text, MenuItem* item)
{
    // These bits tell a call where or how to act and are no property of the item, so they are not
    // stored.
    item->Flags = flags & ~(MF_BYPOSITION | MF_APPEND | MF_CHANGE | MF_DELETE | MF_REMOVE);
    if (flags & MF_POPUP) {
        // The submenu must already exist; otherwise the item is refused and the caller must not
        // insert it.
        auto sub = FindMenuLocked(reinterpret_cast<HMENU>(id));
        if (!sub)
            return false;
        item->Sub = sub->Handle;
        item->Id = id;
    } else {
        item->Id = id;
    }
    // For separators, bitmaps and owner-drawn items the text argument need not point to a string,
    // so it must not be read as one.
    if (!(flags & (MF_SEPARATOR | MF_BITMAP | MF_OWNERDRAW)) && text != nullptr)
        item->Text = text;
    return true;
}

// One level of a menu template; false when it is malformed.
bool ParseLevel(const BYTE*& p, const BYTE* end, HMENU menu, int depth)
{
    // The top level is depth 0, so nine levels pass (0 to 8) and a tenth is refused.
    if (depth > MaxTemplateDepth)
        return false;
    for (;;) {
        // Reads one word and moves p, or returns false at the bound. It copies with memcpy because
        // p need not be aligned. As p is a reference, a nested level leaves it just past its own
        // last item.
        auto word = [&](WORD* w) {
            if (p + sizeof(WORD) > end)
                return false;
            std::memcpy(w, p, sizeof(WORD));
            p += sizeof(WORD);
            return true;
        };
        WORD option = 0, id = 0;
        if (!word(&option))
            return false;
        // A popup item has no id word in the template: its text follows the option word directly.
        if (!(option & MF_POPUP) && !word(&id))
            return false;
        std::u16string text;
        for (WORD c = 0; word(&c) && c != 0;)
            text.push_back(char16_t(c));
        // MF_END only marks the last item of a level. It has the same value as MF_HILITE, so it
        // would look like a highlight if it were stored.
        UINT flags = option & ~MF_END;
        if (option & MF_POPUP) {
            // The submenu's items come right after the popup's text, so they must be parsed before
            // the next item of this level can be read.
            HMENU sub = NewMenuLocked(true);
            if (!ParseLevel(p, end, sub, depth + 1))
                return false;
            MenuItem item;
            MakeItem(flags, reinterpret_cast<UINT_PTR>(sub), text.c_str(), &item);
            FindMenuLocked(menu)->Items.push_back(item);
        } else {
            MenuItem item;
            // An item with no text, no id and no flags is a separator. As MF_END is already
            // removed, option 0x80 with id 0 and empty text also counts, so a separator can end a
            // level.
            if (text.empty() && id == 0 && flags == 0)
                flags = MF_SEPARATOR;
            MakeItem(flags, id, text.c_str(), &item);
            FindMenuLocked(menu)->Items.push_back(item);
        }
        // Tests option because flags has lost the bit. For a popup this is its own end mark,
        // looked at after the nested level, which ended on a mark of its own.
        if (option & MF_END)
            return true;
    }
}

// Lists the top level only; a popup appears as one item with its submenu's handle as the id. If
// the menu was destroyed while tracked, the list is empty.
void DescribeLocked(const Track& t, ActiveMenuInfo* info)
{
    info->Menu = t.Menu;
    info->Owner = t.Owner;
    info->ThreadId = t.ThreadId;
    info->At = t.At;
    info->Flags = t.Flags;
    info->Items.clear();
    if (auto m = FindMenuLocked(t.Menu))
        for (const MenuItem& item : m->Items)
            info->Items.push_back(MenuItemInfo{item.Flags, item.Id, item.Text});
}

// The first call wins: after a choice of 5, a later dismissal returns early and Choice stays 5.
// Done is set before the wake-up message is posted, so the woken loop is sure to see it.
void Finish(const std::shared_ptr<Track>& t, UINT choice)
{
    DWORD thread;
    {
        Guard g(S().Lock);
        if (t->Done)
            return;
        t->Done = true;
        t->Choice = choice;
        thread = t->ThreadId;
    }
    // Wakes the menu loop on the owner's thread.
    PostThreadMessageW(thread, WM_NULL, 0, 0);
}

// Gives the innermost menu only. It can already be Done, because its loop removes it a little
// later, so callers that want to end it check Done first.
std::shared_ptr<Track> CurrentTrackLocked()
{
    auto& tracks = M().Tracks;
    return tracks.empty() ? nullptr : tracks.back();
}

}  // namespace

void DestroyMenusOfProcess(ULONG processId)
{
    Guard g(S().Lock);
    auto& table = M().Table;
    // Submenus are not followed here: each menu carries its own process id and is matched by that.
    // erase returns the next iterator, which keeps the walk valid.
    for (auto it = table.begin(); it != table.end();)
        it = it->second->ProcessId == processId ? table.erase(it) : std::next(it);
}

bool ActiveMenu(ActiveMenuInfo* menu)
{
    Guard g(S().Lock);
    auto t = CurrentTrackLocked();
    if (!t)
        return false;
    if (menu != nullptr)
        DescribeLocked(*t, menu);
    return true;
}

bool WaitForMenu(ActiveMenuInfo* menu, DWORD timeoutMs)
{
    LARGE_INTEGER timeout;
    // A negative value is a relative time in units of 100 ns: 250 ms becomes -2500000.
    timeout.QuadPart = -LONGLONG(timeoutMs) * 10000;
    if (KeWaitForSingleObject(&M().AnyUp, UserRequest, UserMode, FALSE,
                              timeoutMs == INFINITE ? nullptr : &timeout) != STATUS_SUCCESS)
        return false;
    // The menu may close between the wake-up and this call, so the result can still be false after
    // a successful wait.
    return ActiveMenu(menu);
}

bool ChooseMenuItem(UINT id)
{
    std::shared_ptr<Track> t;
    {
        Guard g(S().Lock);
        t = CurrentTrackLocked();
        if (!t || t->Done)
            return false;
        // The id is a command and may belong to an item in a submenu. Greyed or disabled items are
        // refused, and tracking then goes on.
        auto m = FindMenuLocked(t->Menu);
        MenuItem* item = m ? ItemLocked(*m, id, MF_BYCOMMAND) : nullptr;
        if (item == nullptr || (item->Flags & (MF_GRAYED | MF_DISABLED | MF_SEPARATOR | MF_POPUP)))
            return false;
    }
    Finish(t, id);
    return true;
}

bool DismissMenu()
{
    std::shared_ptr<Track> t;
    {
        Guard g(S().Lock);
        t = CurrentTrackLocked();
        // A menu whose owner was not in the foreground does not see the
        // click outside it: it stays up.
        if (!t || t->Done || !t->OwnerWasForeground)
            return false;
    }
    Finish(t, 0);
    return true;
}

}  // namespace user32

using namespace user32;

extern "C" {

HMENU WINAPI CreateMenu(VOID)
{
    MarkProcess();
    Guard g(S().Lock);
    return NewMenuLocked(false);
}

HMENU WINAPI CreatePopupMenu(VOID)
{
    MarkProcess();
    Guard g(S().Lock);
    return NewMenuLocked(true);
}

BOOL WINAPI DestroyMenu(HMENU hMenu)
{
    Guard g(S().Lock);
    if (!OwnMenuLocked(hMenu))
        return FALSE;
    DestroyMenuLocked(hMenu);
    return TRUE;
}

BOOL WINAPI IsMenu(HMENU hMenu)
{
    Guard g(S().Lock);
    return FindMenuLocked(hMenu) ? TRUE : FALSE;
}

BOOL WINAPI InsertMenuW(HMENU hMenu, UINT uPosition, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem)
{
    Guard g(S().Lock);
    auto m = OwnMenuLocked(hMenu);
    if (!m)
        return FALSE;
    MenuItem item;
    if (!MakeItem(uFlags, uIDNewItem, lpNewItem, &item)) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    // The end is the default place. With three items, position 1 makes the new item the second,
    // while 3 or more appends it.
    size_t at = m->Items.size();
    if (uFlags & MF_BYPOSITION) {
        if (uPosition < m->Items.size())
            at = uPosition;
    } else {
        // Only this menu's own items are compared, unlike ItemLocked, which also looks in
        // submenus. A command that is not found here leaves the place at the end.
        for (size_t i = 0; i < m->Items.size(); ++i)
            if (m->Items[i].Id == uPosition && !(m->Items[i].Flags & MF_POPUP))
                at = i;
    }
    m->Items.insert(m->Items.begin() + ptrdiff_t(at), item);
    return TRUE;
}

BOOL WINAPI AppendMenuW(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem)
{
    // UINT(-1) lies past any real position, so InsertMenuW takes its append path.
    return InsertMenuW(hMenu, UINT(-1), (uFlags | MF_BYPOSITION), uIDNewItem, lpNewItem);
}

BOOL WINAPI RemoveMenu(HMENU hMenu, UINT uPosition, UINT uFlags)
{
    Guard g(S().Lock);
    auto m = OwnMenuLocked(hMenu);
    if (!m)
        return FALSE;
    // A command may be found in a submenu, and the erase must then act on that submenu's vector.
    // The submenu of a removed popup item is only detached and stays in the table.
    Menu* holder = nullptr;
    MenuItem* item = ItemLocked(*m, uPosition, uFlags, &holder);
    if (item == nullptr) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    holder->Items.erase(holder->Items.begin() + (item - holder->Items.data()));
    return TRUE;
}

BOOL WINAPI DeleteMenu(HMENU hMenu, UINT uPosition, UINT uFlags)
{
    // The submenu handle has to be read before RemoveMenu erases the item that holds it. The lock
    // is released in between because RemoveMenu takes it itself.
    HMENU sub = nullptr;
    {
        Guard g(S().Lock);
        auto m = OwnMenuLocked(hMenu);
        if (!m)
            return FALSE;
        MenuItem* item = ItemLocked(*m, uPosition, uFlags);
        if (item != nullptr)
            sub = item->Sub;
    }
    if (!RemoveMenu(hMenu, uPosition, uFlags))
        return FALSE;
    if (sub != nullptr) {
        Guard g(S().Lock);
        DestroyMenuLocked(sub);
    }
    return TRUE;
}

HMENU WINAPI GetSubMenu(HMENU hMenu, int nPos)
{
    Guard g(S().Lock);
    // No owner check here, so a menu of another process can be read too.
    auto m = FindMenuLocked(hMenu);
    if (!m || nPos < 0 || size_t(nPos) >= m->Items.size())
        return nullptr;
    return m->Items[size_t(nPos)].Sub;
}

int WINAPI GetMenuItemCount(HMENU hMenu)
{
    Guard g(S().Lock);
    auto m = FindMenuLocked(hMenu);
    if (!m) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return -1;
    }
    return int(m->Items.size());
}

UINT WINAPI GetMenuItemID(HMENU hMenu, int nPos)
{
    Guard g(S().Lock);
    auto m = FindMenuLocked(hMenu);
    if (!m || nPos < 0 || size_t(nPos) >= m->Items.size())
        return UINT(-1);
    const MenuItem& item = m->Items[size_t(nPos)];
    // A popup has no command, and its Id is a handle, so it gives the same -1 as a bad position.
    return (item.Flags & MF_POPUP) ? UINT(-1) : UINT(item.Id);
}

int WINAPI GetMenuStringW(HMENU hMenu, UINT uIDItem, LPWSTR lpString, int cchMax, UINT flags)
{
    Guard g(S().Lock);
    auto m = FindMenuLocked(hMenu);
    MenuItem* item = m ? ItemLocked(*m, uIDItem, flags) : nullptr;
    if (item == nullptr)
        return 0;
    // A null buffer asks for the length, without the terminating zero.
    if (lpString == nullptr)
        return int(item->Text.size());
    return CopyText(item->Text, lpString, cchMax);
}

UINT WINAPI GetMenuState(HMENU hMenu, UINT uId, UINT uFlags)
{
    Guard g(S().Lock);
    auto m = FindMenuLocked(hMenu);
    MenuItem* item = m ? ItemLocked(*m, uId, uFlags) : nullptr;
    if (item == nullptr)
        return UINT(-1);
    UINT state = item->Flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_SEPARATOR | MF_POPUP | MF_DEFAULT |
                                MF_HILITE | MF_MENUBARBREAK | MF_MENUBREAK | MF_OWNERDRAW | MF_BITMAP);
    // For a popup the item count replaces the flags above the low byte: MF_POPUP (0x10) with three
    // items gives 0x0310. If the submenu is gone, the plain flags are returned.
    if (item->Sub != nullptr)
        if (auto sub = FindMenuLocked(item->Sub))
            state = (state & 0xFF) | (UINT(sub->Items.size()) << 8);
    return state;
}

DWORD WINAPI CheckMenuItem(HMENU hMenu, UINT uIDCheckItem, UINT uCheck)
{
    UINT previous;
    return SwapItemFlags(hMenu, uIDCheckItem, uCheck, MF_CHECKED, &previous) ? DWORD(previous) : DWORD(-1);
}

BOOL WINAPI EnableMenuItem(HMENU hMenu, UINT uIDEnableItem, UINT uEnable)
{
    UINT previous;
    // -1 tells a missing item apart from 0, which means that the item was enabled before.
    return SwapItemFlags(hMenu, uIDEnableItem, uEnable, MF_GRAYED | MF_DISABLED, &previous) ? BOOL(previous) : -1;
}

BOOL WINAPI SetMenuDefaultItem(HMENU hMenu, UINT uItem, UINT fByPos)
{
    Guard g(S().Lock);
    auto m = OwnMenuLocked(hMenu);
    if (!m)
        return FALSE;
    if (uItem == UINT(-1)) {
        m->Default = uItem;
        return TRUE;
    }
    MenuItem* item = ItemLocked(*m, uItem, fByPos ? MF_BYPOSITION : MF_BYCOMMAND);
    if (item == nullptr)
        return FALSE;
    // Cleared before the new flag is set, since the chosen item may be among these.
    for (MenuItem& i : m->Items)
        i.Flags &= ~MF_DEFAULT;
    item->Flags |= MF_DEFAULT;
    m->Default = uItem;
    return TRUE;
}

HMENU WINAPI LoadMenuIndirectW(const MENUTEMPLATEW* lpMenuTemplate)
{
    if (lpMenuTemplate == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    MENUITEMTEMPLATEHEADER header;
    std::memcpy(&header, lpMenuTemplate, sizeof(header));
    // Only version 0 is parsed; the extended template format has another version number and is
    // refused.
    if (header.versionNumber != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The offset counts from the end of the header, so 0 means that the first item follows it at
    // once.
    const BYTE* p = static_cast<const BYTE*>(lpMenuTemplate) + sizeof(header) + header.offset;
    // A template comes with no size: bound the walk generously.
    const BYTE* end = p + 0x10000;
    MarkProcess();
    Guard g(S().Lock);
    HMENU menu = NewMenuLocked(false);
    if (!ParseLevel(p, end, menu, 0)) {
        DestroyMenuLocked(menu);
        g.unlock();
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return menu;
}

HMENU WINAPI LoadMenuW(HINSTANCE hInstance, LPCWSTR lpMenuName)
{
    HRSRC res = FindResourceW(hInstance, lpMenuName, RT_MENU);
    if (res == nullptr)
        return nullptr;
    HGLOBAL data = LoadResource(hInstance, res);
    const void* bytes = data != nullptr ? LockResource(data) : nullptr;
    // A resource shorter than the header is refused here, before LoadMenuIndirectW copies the
    // header out of it.
    if (bytes == nullptr || SizeofResource(hInstance, res) < sizeof(MENUITEMTEMPLATEHEADER)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    return LoadMenuIndirectW(bytes);
}

BOOL WINAPI TrackPopupMenuEx(HMENU hMenu, UINT uFlags, int x, int y, HWND hwnd, LPTPMPARAMS lptpm)
{
    auto owner = Find(hwnd);
    if (!owner)
        return FALSE;
    // The loop below pumps the calling thread's queue and Finish posts its wake-up to the owner's
    // thread, so the two must be the same.
    if (owner->ThreadId != CurrentThreadId()) {
        SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
        return FALSE;
    }
    auto track = std::make_shared<Track>();
    {
        Guard g(S().Lock);
        auto m = OwnMenuLocked(hMenu);
        if (!m)
            return FALSE;
        // Without TPM_RECURSE a thread may track one menu at a time; menus of other threads do not
        // count.
        for (auto& t : M().Tracks)
            if (t->ThreadId == owner->ThreadId && !(uFlags & TPM_RECURSE)) {
                g.unlock();
                SetLastError(ERROR_POPUP_ALREADY_ACTIVE);
                return FALSE;
            }
        track->Menu = hMenu;
        track->Owner = hwnd;
        track->ThreadId = owner->ThreadId;
        track->At = POINT{x, y};
        track->Flags = uFlags;
        track->OwnerWasForeground = RootLocked(hwnd) == S().Foreground;
    }
    bool notify = !(uFlags & TPM_NONOTIFY);
    // Sent without the lock, because the window procedure may call menu functions that take it.
    // The track is pushed afterwards, so items added in WM_INITMENUPOPUP are there before
    // ActiveMenu can report the menu.
    if (notify) {
        SendMessageW(hwnd, WM_ENTERMENULOOP, TRUE, 0);
        SendMessageW(hwnd, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(hMenu), MAKELPARAM(0, FALSE));
    }
    {
        Guard g(S().Lock);
        M().Tracks.push_back(track);
    }
    // Set after the push, so that a waiter woken by it can find the track.
    KeSetEvent(&M().AnyUp, IO_NO_INCREMENT, FALSE);
    for (;;) {
        {
            // Done is tested before each pump, so an end made by a handler just dispatched is seen
            // without waiting for another message.
            Guard g(S().Lock);
            if (track->Done)
                break;
        }
        // The menu ends with its owner.
        if (!IsWindow(hwnd)) {
            // If a choice was already recorded, this changes nothing and the choice stands.
            Finish(track, 0);
            break;
        }
        MSG msg;
        if (!PumpOne(&msg)) {
            Finish(track, 0);
            break;
        }
        // Keyboard and mouse input belongs to the menu while it is up.
        bool input = (msg.message >= WM_KEYFIRST && msg.message <= WM_KEYLAST) ||
                     (msg.message >= WM_MOUSEFIRST && msg.message <= WM_MOUSELAST);
        // Input is swallowed and does not reach the windows. Escape ends the menu with no choice;
        // clicks and other keys pick nothing here.
        if (input) {
            if (msg.message == WM_KEYDOWN && msg.wParam == VkEscape)
                Finish(track, 0);
            continue;
        }
        // Other messages go on as usual, so windows still paint and handle timers while the menu
        // is up.
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    bool none;
    {
        Guard g(S().Lock);
        auto& tracks = M().Tracks;
        // Removed by identity rather than popped from the back, since a menu of another thread may
        // have been pushed later and still be running.
        tracks.erase(std::remove(tracks.begin(), tracks.end(), track), tracks.end());
        none = tracks.empty();
    }
    if (none)
        KeClearEvent(&M().AnyUp);
    // The owner may have been destroyed during the loop, so it is checked again before it is told.
    if (notify && IsWindow(hwnd)) {
        SendMessageW(hwnd, WM_UNINITMENUPOPUP, reinterpret_cast<WPARAM>(hMenu), 0);
        SendMessageW(hwnd, WM_EXITMENULOOP, TRUE, 0);
    }
    // The caller gets the command as the result, or 0 for none, and no WM_COMMAND is posted.
    if (uFlags & TPM_RETURNCMD)
        return BOOL(track->Choice);
    // Posted rather than sent, so the owner handles the command from its queue later and not
    // inside this call.
    if (track->Choice != 0 && notify)
        PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(track->Choice, 0), 0);
    return TRUE;
}

BOOL WINAPI TrackPopupMenu(HMENU hMenu, UINT uFlags, int x, int y, int nReserved, HWND hWnd, const RECT* prcRect)
{
    return TrackPopupMenuEx(hMenu, uFlags, x, y, hWnd, nullptr);
}

BOOL WINAPI EndMenu(VOID)
{
    std::shared_ptr<Track> t;
    {
        Guard g(S().Lock);
        // Later entries are further in, so keeping the last match gives this thread's innermost
        // menu. Menus of other threads are left alone.
        for (auto& x : M().Tracks)
            if (x->ThreadId == CurrentThreadId())
                t = x;
    }
    if (!t)
        return FALSE;
    Finish(t, 0);
    return TRUE;
}

}  // extern "C"
