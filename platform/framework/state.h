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
    // The objects whose handlers run, outermost first, and for each modal
    // loop that runs (DoModal) how many of those frames lie under it.
    std::vector<const CWnd*> Handling;
    std::vector<size_t> ModalOver;

    ThreadState() = default;
    ~ThreadState();
    ThreadState(const ThreadState&) = delete;
    ThreadState& operator=(const ThreadState&) = delete;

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

// A window object deleted while one of its handlers waits in a modal loop
// (its dialog's DoModal): the handler runs on from freed memory once the
// loop ends. The framework reports it and the program's exit code becomes
// DeletedUnderModalLoopExitCode, as a program that crashes there would end.
constexpr int DeletedUnderModalLoopExitCode = static_cast<int>(0xC0000005);   // STATUS_ACCESS_VIOLATION
void NoteDeletedWindow(const CWnd* wnd);
bool DeletedUnderModalLoop();
// For the framework's own tests, which share one copy of the library.
void ClearDeletedUnderModalLoop();

}  // namespace afx
