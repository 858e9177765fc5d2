// The framework's state, internal to the library: the permanent maps of
// attached objects (per program, since every program has its own copy of
// the library) and, per thread, the message being handled, the window being
// created and the temporary objects of FromHandle.
//
// Temporary objects live in a pool per message being handled: a pool is
// opened when the framework dispatches a message and closed, with its
// objects, when that message is done, so a pointer from FromHandle is good
// for the handler that asked for it and no longer. Outside every message
// they go to the thread's base pool, emptied by the message loop.
#pragma once

#include <afxwin.h>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace afx {

struct TempPool {
    std::unordered_map<HWND, std::unique_ptr<CWnd>> Windows;
    std::unordered_map<HDC, std::unique_ptr<CDC>> Dcs;
    std::unordered_map<HGDIOBJ, std::unique_ptr<CGdiObject>> Objects;
    std::unordered_map<HMENU, std::unique_ptr<CMenu>> Menus;

    TempPool() = default;
    ~TempPool();
    TempPool(const TempPool&) = delete;
    TempPool& operator=(const TempPool&) = delete;
};

struct ThreadState {
    MSG Current{};                  // the message being handled
    CWnd* PendingCreate = nullptr;  // the object CreateEx is attaching
    std::vector<std::unique_ptr<TempPool>> Pools;
    TempPool Base;

    TempPool& Top() { return Pools.empty() ? Base : *Pools.back(); }
};

ThreadState& Thread();

// Permanent maps (Attach/Detach), guarded by one lock.
std::mutex& MapLock();
std::unordered_map<HWND, CWnd*>& PermanentWindows();
std::unordered_map<HDC, CDC*>& PermanentDcs();
std::unordered_map<HGDIOBJ, CGdiObject*>& PermanentObjects();
std::unordered_map<HMENU, CMenu*>& PermanentMenus();

// Dispatches one message to the object with a pool of its own.
LRESULT CallWndProc(CWnd* wnd, HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
// Empties the thread's base pool (the message loop, between messages).
void ReleaseBaseTemps();

}  // namespace afx
