// Message queues: posting, sending across threads, retrieval, dispatch,
// window timers, message waits and the end of a thread's queue.
//
// Each thread's queue has two dispatcher objects: Input, signalled while
// input of the kinds the thread waits for (WakeMask) arrived since it last
// looked (Changed), and Sent, signalled while messages sent by other
// threads wait. GetMessageW waits on Input with the next timer of the
// thread as its deadline, so in virtual time the clock jumps straight to
// the timer; a sender waits on its reply and on its own Sent, so two
// threads sending to each other serve each other while they wait.
#include <algorithm>
#include <cstring>

#include "ke/dispatcher.h"
#include "machine/clock.h"
#include "machine/machine.h"
#include "machine/scheduler.h"
#include "ob/object.h"
#include "ob/process.h"
#include "rtl/unicode.h"
#include "user32/wminternal.h"
#include "win32/win32.h"

namespace user32 {
namespace {

// Moves messages between threads and turns window state into messages on demand. Post and
// PostThreadMessageW append to the target's Posted list; Send and SendNotifyMessageW append a
// shared SentMessage record to its Incoming list, which the target's own thread empties through
// ServeIncoming and Deliver. Get serves sent messages first, then asks RetrieveLocked for a posted
// message, the quit flag, a paint or a due timer. The queues, windows and timers live in S() under
// S().Lock, which is released before a window procedure, a timer callback or a wait runs. A change
// to Changed, WakeMask or Incoming has to be followed by SignalLocked, or the waitable objects no
// longer match the lists.
constexpr ATOM FirstRegisteredMessage = 0xC000;
// The counter stops at this value without handing it out, so the highest message number
// RegisterWindowMessageW returns is 0xFFFE.
constexpr ATOM LastRegisteredMessage = 0xFFFF;

DWORD TickCount()
{
    // The cast keeps the low 32 bits, so the count wraps to 0 after about 49.7 days of machine
    // time.
    return DWORD(machine::Now() / machine::HnsPerMs);
}

// Messages whose parameters point into the sender's memory: the platform
// refuses to post them (ERROR_MESSAGE_SYNC_ONLY), since the pointer would
// be gone by the time the message is read.
bool CarriesPointer(UINT message, WPARAM wParam)
{
    switch (message) {
    case WM_CREATE:
    case WM_NCCREATE:
    case WM_SETTEXT:
    case WM_GETTEXT:
    case WM_GETMINMAXINFO:
    case WM_DRAWITEM:
    case WM_MEASUREITEM:
    case WM_DELETEITEM:
    case WM_COMPAREITEM:
    case WM_WINDOWPOSCHANGING:
    case WM_WINDOWPOSCHANGED:
    case WM_COPYDATA:
    case WM_NOTIFY:
    case WM_STYLECHANGING:
    case WM_STYLECHANGED:
    case WM_NCCALCSIZE:
    case WM_HELP:
        return true;
    case WM_DEVICECHANGE:
        // Device events with bit 15 set, such as DBT_DEVICEARRIVAL (0x8000), bring a structure
        // pointer in lParam. DBT_DEVNODES_CHANGED (0x0007) brings none, so it may be posted.
        return (wParam & 0x8000) != 0;
    default:
        return false;
    }
}

// QS_* of everything the thread could retrieve now.
DWORD PendingLocked(const Queue& q, uint64_t now)
{
    DWORD bits = q.Incoming.empty() ? 0 : QS_SENDMESSAGE;
    for (const MSG& m : q.Posted)
        bits |= InputKind(m.message);
    if (q.Quit)
        bits |= QS_POSTMESSAGE;
    for (auto& [v, w] : S().Windows)
        if (w->ThreadId == q.ThreadId && w->HasUpdate)
            bits |= QS_PAINT;
    for (const Timer& t : S().Timers)
        if (t.ThreadId == q.ThreadId && t.Due <= now)
            bits |= QS_TIMER;
    return bits;
}

// The window and message range given to GetMessageW or PeekMessageW. A null Window accepts
// messages for any window and for none; the handle value -1 accepts only messages without a
// window; a real handle also accepts its descendants.
struct Filter {
    HWND Window;
    UINT Min;
    UINT Max;

    // Zero for both bounds means no filter. Otherwise both ends are included, so Min 5 with Max 0
    // matches nothing.
    bool InRange(UINT message) const { return (Min == 0 && Max == 0) || (message >= Min && message <= Max); }
    bool ForWindow(HWND h) const
    {
        if (Window == nullptr)
            return true;
        if (Window == reinterpret_cast<HWND>(LONG_PTR(-1)))
            return h == nullptr;
        return h == Window || IsDescendantLocked(Window, h);
    }
};

uint64_t NextTimer(const Timer& t)
{
    return t.Due;
}

enum class Got { None, Message, Quit };

// The next message for the filter, in the platform's order.
Got RetrieveLocked(Queue& q, const Filter& f, bool remove, MSG* out)
{
    State& s = S();
    // The oldest matching message wins; those that do not match stay in place and keep their
    // order.
    for (auto it = q.Posted.begin(); it != q.Posted.end(); ++it)
        if (f.InRange(it->message) && f.ForWindow(it->hwnd)) {
            *out = *it;
            if (remove)
                q.Posted.erase(it);
            // Set even when the message is only peeked at. Quit, paint and timer messages made
            // further down leave it unchanged.
            q.MessageTime = LONG(out->time);
            // A WM_QUIT that was posted like an ordinary message ends a GetMessageW loop just as
            // the quit flag does.
            return out->message == WM_QUIT ? Got::Quit : Got::Message;
        }
    // Looked at only once no posted message matches, so messages posted before or after
    // PostQuitMessage are still delivered ahead of the quit.
    if (q.Quit && f.InRange(WM_QUIT)) {
        *out = MSG{nullptr, WM_QUIT, WPARAM(q.QuitCode), 0, TickCount(), s.Cursor, 0};
        if (remove)
            q.Quit = false;
        return Got::Quit;
    }
    if (f.InRange(WM_PAINT)) {
        // Parents before their children: the table is in creation order.
        for (auto& [v, w] : s.Windows)
            if (w->ThreadId == q.ThreadId && w->HasUpdate && (w->Style & WS_VISIBLE) && f.ForWindow(w->Handle)) {
                *out = MSG{w->Handle, WM_PAINT, 0, 0, TickCount(), s.Cursor, 0};
                // Taking the message does not clear HasUpdate, whatever remove says. The same
                // WM_PAINT comes back on each retrieval until the window's update state is cleared
                // elsewhere.
                return Got::Message;
            }
    }
    if (f.InRange(WM_TIMER)) {
        uint64_t now = machine::Now();
        // Among the due timers the one with the earliest Due is chosen; on a tie the one earlier
        // in the list stays. Without this a short timer near the front could starve the others.
        Timer* due = nullptr;
        for (Timer& t : s.Timers)
            if (t.ThreadId == q.ThreadId && t.Due <= now && f.ForWindow(t.Window) && (!due || t.Due < due->Due))
                due = &t;
        if (due) {
            *out = MSG{due->Window, WM_TIMER, due->Id, reinterpret_cast<LPARAM>(due->Proc), TickCount(), s.Cursor, 0};
            if (remove) {
                // The next tick counts from the last due time, so small delays do not add up, and
                // missed ticks are dropped rather than delivered in a burst. With a 100 ms
                // interval and Due at 1000, reading at 1030 gives 1100; reading at 1250 gives
                // 1100, which is already past, so Due becomes 1350.
                uint64_t interval = uint64_t(due->IntervalMs) * machine::HnsPerMs;
                due->Due += interval;
                if (due->Due <= now)
                    due->Due = now + interval;
                ++s.Count.TimerMessages;
            }
            return Got::Message;
        }
    }
    return Got::None;
}

// Returns NoDeadline when the filter shuts out WM_TIMER or no timer matches, so a thread that
// cannot receive the timer is not woken for it.
uint64_t NextTimerForLocked(DWORD threadId, const Filter& f)
{
    uint64_t next = machine::NoDeadline;
    if (!f.InRange(WM_TIMER))
        return next;
    for (const Timer& t : S().Timers)
        if (t.ThreadId == threadId && f.ForWindow(t.Window))
            next = std::min(next, NextTimer(t));
    return next;
}

// Kernel waits take relative times as negative 100 ns units. A deadline already reached gives 0,
// which makes the wait test the objects and return at once.
LARGE_INTEGER RelativeTimeout(uint64_t deadline)
{
    uint64_t now = machine::Now();
    LARGE_INTEGER t;
    t.QuadPart = -LONGLONG(deadline > now ? deadline - now : 0);
    return t;
}

// Waits for objects, the termination of a user thread included; ends the
// thread when it was terminated meanwhile. The result is the kernel's.
NTSTATUS WaitFor(ULONG count, PVOID* objects, WAIT_TYPE type, uint64_t deadline)
{
    PVOID all[MAXIMUM_WAIT_OBJECTS + 2];
    std::copy(objects, objects + count, all);
    ULONG n = count;
    // The termination event joins only a WaitAny. In a WaitAll it would become one more object
    // that has to be signalled before the wait could end.
    PKEVENT terminate = type == WaitAny ? win32::CurrentTerminationEvent() : nullptr;
    if (terminate)
        all[n++] = terminate;
    LARGE_INTEGER timeout = RelativeTimeout(deadline);
    KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS + 2];
    NTSTATUS status = KeWaitForMultipleObjects(n, all, type, UserRequest, UserMode, FALSE,
                                               deadline == machine::NoDeadline ? nullptr : &timeout, blocks);
    win32::EndThreadIfTerminated();
    return status;
}

// Runs one sent message on the receiving thread and hands the result back. If the window has gone,
// or its handle now belongs to another thread's window, the procedure is not called and the sender
// gets 0.
void Deliver(Queue& q, const std::shared_ptr<SentMessage>& rec)
{
    std::shared_ptr<Window> w;
    {
        Guard g(S().Lock);
        w = FindLocked(rec->Window);
        if (w && w->ThreadId != q.ThreadId)
            w = nullptr;
        if (w)
            q.Receiving.push_back(rec);
    }
    LRESULT result = 0;
    if (w) {
        result = CallProc(w, rec->Message, rec->WParam, rec->LParam);
        Guard g(S().Lock);
        q.Receiving.pop_back();
    }
    bool set = false;
    {
        Guard g(S().Lock);
        // Replied may already be set by ReplyMessage or by a sender that timed out. The first to
        // set it under the lock decides the result, and the procedure's return value is then
        // dropped.
        if (!rec->Replied) {
            rec->Replied = true;
            rec->Result = result;
            set = true;
        }
    }
    if (set)
        KeSetEvent(&rec->Done, IO_NO_INCREMENT, FALSE);
}

// Activation asked for by SetForegroundWindow on another thread, carried
// out by the window's own thread as it looks for messages.
void RunPendingActivation(Queue& q)
{
    HWND target = nullptr;
    {
        Guard g(S().Lock);
        if (!q.ActivatePending)
            return;
        // Cleared before the activation runs, so a new request made meanwhile is kept for the next
        // look. SetActiveWindow is called with the lock released.
        q.ActivatePending = false;
        target = q.ActivateWindow;
    }
    if (IsWindow(target))
        SetActiveWindow(target);
}

// GetMessageW and PeekMessageW.
BOOL Get(LPMSG lpMsg, HWND hWnd, UINT min, UINT max, UINT flags, bool wait)
{
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        // GetMessageW reports errors as -1, since its 0 means WM_QUIT; PeekMessageW has only FALSE
        // to give.
        return wait ? -1 : FALSE;
    }
    if (hWnd != nullptr && hWnd != reinterpret_cast<HWND>(LONG_PTR(-1)) && !IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return wait ? -1 : FALSE;
    }
    std::shared_ptr<Queue> q = CurrentQueue();
    Filter f{hWnd, min, max};
    bool remove = (flags & PM_REMOVE) != 0 || wait;
    for (;;) {
        ServeIncoming(*q);
        RunPendingActivation(*q);
        uint64_t deadline;
        {
            Guard g(S().Lock);
            // A message sent after ServeIncoming returned but before the lock was taken must still
            // go ahead of posted ones, so the loop starts over.
            if (!q->Incoming.empty())
                continue;
            // Cleared under the same lock as the look that follows. Input arriving after the lock
            // is released sets its bit again and signals Input, so the wait below cannot miss it.
            q->Changed = 0;
            Got got = RetrieveLocked(*q, f, remove, lpMsg);
            SignalLocked(*q);
            // Only GetMessageW turns a quit into FALSE. PeekMessageW returns TRUE for it and the
            // caller has to check for WM_QUIT.
            if (got != Got::None)
                return got == Got::Quit && wait ? FALSE : TRUE;
            if (!wait)
                return FALSE;
            deadline = NextTimerForLocked(q->ThreadId, f);
            // The mask ignores the filter and includes QS_SENDMESSAGE, so a sent message wakes the
            // thread to be served. A posted message outside the filter also wakes it; the loop
            // then finds nothing and waits again.
            q->WakeMask = QS_ALLINPUT;
            q->Waiting = true;
            SignalLocked(*q);
        }
        PVOID input = &q->Input;
        // The status is not needed: after a time-out the next round finds the timer due in
        // RetrieveLocked.
        WaitFor(1, &input, WaitAny, deadline);
        Guard g(S().Lock);
        q->Waiting = false;
    }
}

}  // namespace

// Maps a message number to the QS_* bits used both for waking a thread and for reporting its queue
// status. Characters such as WM_CHAR lie in the key range and count as QS_KEY.
DWORD InputKind(UINT message)
{
    if (message >= WM_KEYFIRST && message <= WM_KEYLAST)
        return QS_KEY;
    if (message == WM_MOUSEMOVE)
        return QS_MOUSEMOVE;
    if (message > WM_MOUSEMOVE && message <= WM_MOUSELAST)
        return QS_MOUSEBUTTON;
    return QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
}

// A queue marked Dead counts as missing, so nothing more is added to a thread that is ending. The
// caller holds S().Lock.
std::shared_ptr<Queue> QueueOfLocked(DWORD threadId)
{
    auto& queues = S().Queues;
    auto it = queues.find(threadId);
    return it == queues.end() || it->second->Dead ? nullptr : it->second;
}

// A thread gets its queue on its first call that needs one. Until then other threads cannot post
// or send to it, because QueueOfLocked finds nothing.
std::shared_ptr<Queue> CurrentQueue()
{
    machine::RequireCurrentThread("a window manager call");
    DWORD tid = CurrentThreadId();
    ULONG pid = CurrentProcessId();
    Guard g(S().Lock);
    if (auto q = QueueOfLocked(tid))
        return q;
    auto q = std::make_shared<Queue>();
    q->ThreadId = tid;
    q->ProcessId = pid;
    {
        machine::DispatcherLock dl = machine::CurrentScheduler().Lock();
        // Both objects start unsignalled; afterwards SignalLocked sets their state from the
        // queue's fields. The dispatcher lock is taken while S().Lock is held, and that order has
        // to be kept.
        ke::InitializeHeader(&q->Input.Header, ProcessObject, sizeof(Waitable), 0);
        ke::InitializeHeader(&q->Sent.Header, ProcessObject, sizeof(Waitable), 0);
    }
    S().Queues[tid] = q;
    return q;
}

// Sets both objects to what the fields say now, lowering as well as raising them. With Changed
// holding QS_POSTMESSAGE and WakeMask only QS_KEY, Input stays unsignalled. The caller holds
// S().Lock.
void SignalLocked(Queue& q)
{
    ke::SetSignalState(&q.Input.Header, (q.Changed & q.WakeMask) != 0 ? 1 : 0);
    ke::SetSignalState(&q.Sent.Header, q.Incoming.empty() ? 0 : 1);
}

// Bits add up in Changed until Get or GetQueueStatus clears them. They are recorded even if
// WakeMask excludes them, so widening the mask later still signals Input.
void NoteInputLocked(Queue& q, DWORD bits)
{
    q.Changed |= bits;
    SignalLocked(q);
}

// Copies the procedure's address under the lock and calls it after the release, because the
// procedure may call back into the window manager. The shared pointer keeps the Window object
// alive even if the procedure destroys the window.
LRESULT CallProc(const std::shared_ptr<Window>& w, UINT message, WPARAM wParam, LPARAM lParam)
{
    WNDPROC proc;
    {
        Guard g(S().Lock);
        if (w->Gone)
            return 0;
        proc = w->Proc;
    }
    return proc != nullptr ? proc(w->Handle, message, wParam, lParam) : 0;
}

// Takes one record at a time, oldest first, and drops the lock while it is delivered. Messages
// that arrive during a delivery are served before this returns.
void ServeIncoming(Queue& q)
{
    for (;;) {
        std::shared_ptr<SentMessage> rec;
        {
            Guard g(S().Lock);
            if (q.Incoming.empty())
                return;
            rec = q.Incoming.front();
            q.Incoming.pop_front();
            SignalLocked(q);
        }
        Deliver(q, rec);
    }
}

bool Send(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, DWORD timeoutMs, LRESULT* result)
{
    *result = 0;
    if (hwnd == HWND_BROADCAST) {
        std::vector<HWND> windows;
        {
            Guard g(S().Lock);
            windows = TopLevelWindowsLocked();
        }
        LRESULT ignored;
        // Each window gets the full time-out in turn and failures are ignored. Three unresponsive
        // windows of other threads with 1000 ms each can hold the caller for 3000 ms.
        for (HWND h : windows)
            Send(h, message, wParam, lParam, timeoutMs, &ignored);
        return true;
    }
    auto w = Find(hwnd);
    if (!w)
        return false;
    DWORD self = CurrentThreadId();
    {
        Guard g(S().Lock);
        ++S().Count.MessagesSent;
    }
    // A send within one thread is a plain call, so the time-out does not apply and the message
    // passes ahead of anything queued.
    if (w->ThreadId == self) {
        *result = CallProc(w, message, wParam, lParam);
        return true;
    }
    std::shared_ptr<Queue> mine = CurrentQueue();
    // Shared between sender and receiver, so the record and its Done event outlive a sender that
    // gives up while the receiver still works on it.
    auto rec = std::make_shared<SentMessage>();
    rec->Window = hwnd;
    rec->Message = message;
    rec->WParam = wParam;
    rec->LParam = lParam;
    rec->SenderThread = self;
    KeInitializeEvent(&rec->Done, NotificationEvent, FALSE);
    std::shared_ptr<Queue> target;
    {
        Guard g(S().Lock);
        target = QueueOfLocked(w->ThreadId);
        if (!target) {
            g.unlock();
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        target->Incoming.push_back(rec);
        NoteInputLocked(*target, QS_SENDMESSAGE);
        ++S().Count.CrossThreadSends;
    }
    // An absolute deadline, so serving other threads does not restart the time-out. Of 500 ms, 200
    // spent in ServeIncoming leave 300 for the next wait.
    uint64_t deadline = timeoutMs == INFINITE ? machine::NoDeadline
                                              : machine::Now() + uint64_t(timeoutMs) * machine::HnsPerMs;
    for (;;) {
        // Done comes first: if both objects are signalled, the wait reports the lower index and
        // the reply is taken before more messages are served.
        PVOID objects[2] = {&rec->Done, &mine->Sent};
        NTSTATUS status = WaitFor(2, objects, WaitAny, deadline);
        if (status == STATUS_WAIT_0) {
            *result = rec->Result;
            return true;
        }
        if (status == STATUS_WAIT_0 + 1) {
            ServeIncoming(*mine);
            continue;
        }
        // The time-out: the message is withdrawn if it was not taken yet; a
        // late reply finds nobody waiting.
        {
            Guard g(S().Lock);
            // The reply can arrive between the end of the wait and the taking of the lock; it then
            // counts as a success.
            if (rec->Replied) {
                *result = rec->Result;
                return true;
            }
            auto& in = target->Incoming;
            in.erase(std::remove(in.begin(), in.end(), rec), in.end());
            SignalLocked(*target);
            // Makes Deliver drop a later result and ReplyMessage return FALSE for a message that
            // is still being processed.
            rec->Replied = true;
            ++S().Count.SendTimeouts;
        }
        SetLastError(ERROR_TIMEOUT);
        return false;
    }
}

bool Post(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // A non-zero value from TakeFailure ends the call with that error before anything else is
    // checked. A broadcast asks again for each window.
    if (DWORD error = TakeFailure(Operation::PostMessage)) {
        SetLastError(error);
        return false;
    }
    if (CarriesPointer(message, wParam)) {
        SetLastError(ERROR_MESSAGE_SYNC_ONLY);
        return false;
    }
    if (hwnd == HWND_BROADCAST) {
        std::vector<HWND> windows;
        {
            Guard g(S().Lock);
            windows = TopLevelWindowsLocked();
        }
        // The result of each post is ignored, so a window whose queue is full is skipped and the
        // broadcast still reports success.
        for (HWND h : windows)
            Post(h, message, wParam, lParam);
        return true;
    }
    DWORD threadId;
    if (hwnd == nullptr) {
        // Posting to no window means posting to the calling thread itself; this creates its queue
        // so that the lookup below finds one.
        CurrentQueue();
        threadId = CurrentThreadId();
    } else {
        auto w = Find(hwnd);
        if (!w)
            return false;
        threadId = w->ThreadId;
    }
    Guard g(S().Lock);
    auto q = QueueOfLocked(threadId);
    if (!q) {
        g.unlock();
        SetLastError(hwnd == nullptr ? ERROR_INVALID_THREAD_ID : ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    // The limit keeps a thread that does not read its messages from growing the list without end.
    // Only posted messages count towards it.
    if (q->Posted.size() >= MaxPostedMessages) {
        g.unlock();
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return false;
    }
    q->Posted.push_back(MSG{hwnd, message, wParam, lParam, TickCount(), S().Cursor, 0});
    NoteInputLocked(*q, InputKind(message));
    ++S().Count.MessagesPosted;
    return true;
}

bool PumpOne(MSG* msg)
{
    BOOL r = GetMessageW(msg, nullptr, 0, 0);
    if (r == 0) {
        // GetMessageW has consumed the quit, so it is raised again with the same exit code. An
        // outer message loop then sees it and ends too.
        PostQuitMessage(int(msg->wParam));
        return false;
    }
    return r > 0;
}

// With a window, removes that window's timers and ignores threadId. Without one, removes only the
// thread's timers that have no window. The caller holds S().Lock.
void KillTimersLocked(HWND hwnd, DWORD threadId)
{
    auto& timers = S().Timers;
    timers.erase(std::remove_if(timers.begin(), timers.end(),
                                [&](const Timer& t) {
                                    return hwnd != nullptr ? t.Window == hwnd
                                                           : t.Window == nullptr && t.ThreadId == threadId;
                                }),
                 timers.end());
}

uint64_t NextTimerDueLocked(DWORD threadId)
{
    return NextTimerForLocked(threadId, Filter{nullptr, 0, 0});
}

void ThreadExiting()
{
    if (machine::Machine::Current() == nullptr || machine::CurrentThread() == nullptr)
        return;
    DWORD tid = CurrentThreadId();
    std::vector<HWND> windows;
    {
        Guard g(S().Lock);
        if (S().Queues.find(tid) == S().Queues.end())
            return;
        for (auto& [v, w] : S().Windows)
            if (w->ThreadId == tid)
                windows.push_back(w->Handle);
    }
    // The windows go first, while the queue still exists, and without the lock. The queue is
    // looked up again afterwards because the lock was released in between.
    DestroySilently(windows);
    std::deque<std::shared_ptr<SentMessage>> orphans;
    {
        Guard g(S().Lock);
        auto it = S().Queues.find(tid);
        if (it == S().Queues.end())
            return;
        std::shared_ptr<Queue> q = it->second;
        // Others may still hold a pointer to this queue after it leaves the table; the flag tells
        // them that it has ended.
        q->Dead = true;
        orphans.swap(q->Incoming);
        // Marked under the lock, so a sender whose time-out ends just now sees a reply instead of
        // counting a time-out.
        for (auto& rec : orphans)
            rec->Replied = true;
        SignalLocked(*q);
        KillTimersLocked(nullptr, tid);
        S().Queues.erase(it);
    }
    // Senders waiting for this thread get 0, as when the platform ends a thread.
    for (auto& rec : orphans)
        KeSetEvent(&rec->Done, IO_NO_INCREMENT, FALSE);
}

std::vector<TimerInfo> Timers()
{
    Guard g(S().Lock);
    std::vector<TimerInfo> out;
    for (const Timer& t : S().Timers)
        out.push_back(TimerInfo{t.Window, t.Id, t.ThreadId, t.RequestedMs, t.IntervalMs, t.Due});
    return out;
}

// True only while the thread sleeps in GetMessageW or WaitMessage. MsgWaitForMultipleObjectsEx
// does not set Waiting.
bool IsWaitingForMessages(DWORD threadId)
{
    Guard g(S().Lock);
    auto q = QueueOfLocked(threadId);
    return q && q->Waiting;
}

size_t PostedCount(DWORD threadId)
{
    Guard g(S().Lock);
    auto q = QueueOfLocked(threadId);
    return q ? q->Posted.size() : 0;
}

// Counts messages not yet taken; one whose procedure is running has already left Incoming. An
// unknown thread gives 0.
size_t PendingSentCount(DWORD threadId)
{
    Guard g(S().Lock);
    auto q = QueueOfLocked(threadId);
    return q ? q->Incoming.size() : 0;
}

}  // namespace user32

using namespace user32;

extern "C" {

BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax)
{
    return Get(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, PM_REMOVE, true);
}

BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg)
{
    return Get(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, wRemoveMsg, false);
}

BOOL WINAPI WaitMessage(VOID)
{
    std::shared_ptr<Queue> q = CurrentQueue();
    for (;;) {
        ServeIncoming(*q);
        uint64_t deadline;
        {
            Guard g(S().Lock);
            // Only input that arrived since the last look ends the wait. A message that
            // PeekMessageW saw and left in the queue does not, because that look cleared Changed.
            if (q->Changed & (QS_ALLINPUT & ~QS_SENDMESSAGE))
                return TRUE;
            deadline = NextTimerDueLocked(q->ThreadId);
            if (deadline <= machine::Now())
                return TRUE;
            q->WakeMask = QS_ALLINPUT;
            q->Waiting = true;
            SignalLocked(*q);
        }
        PVOID input = &q->Input;
        NTSTATUS status = WaitFor(1, &input, WaitAny, deadline);
        Guard g(S().Lock);
        q->Waiting = false;
        // The only deadline here is the next timer's, so a time-out means that a timer is due.
        if (status == STATUS_TIMEOUT)
            return TRUE;
    }
}

BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    return Post(hWnd, Msg, wParam, lParam) ? TRUE : FALSE;
}

BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    if (DWORD error = TakeFailure(Operation::PostMessage)) {
        SetLastError(error);
        return FALSE;
    }
    if (CarriesPointer(Msg, wParam)) {
        SetLastError(ERROR_MESSAGE_SYNC_ONLY);
        return FALSE;
    }
    Guard g(S().Lock);
    auto q = QueueOfLocked(idThread);
    // Unlike Post without a window, this does not create a queue: a thread that has not yet called
    // the window manager cannot be reached.
    if (!q) {
        g.unlock();
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    if (q->Posted.size() >= MaxPostedMessages) {
        g.unlock();
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return FALSE;
    }
    q->Posted.push_back(MSG{nullptr, Msg, wParam, lParam, TickCount(), S().Cursor, 0});
    NoteInputLocked(*q, InputKind(Msg));
    ++S().Count.MessagesPosted;
    return TRUE;
}

VOID WINAPI PostQuitMessage(int nExitCode)
{
    std::shared_ptr<Queue> q = CurrentQueue();
    Guard g(S().Lock);
    // Quit is a flag, not an entry in Posted. It is not subject to the queue limit, and a second
    // call before it is read just replaces the exit code.
    q->Quit = true;
    q->QuitCode = nExitCode;
    NoteInputLocked(*q, QS_POSTMESSAGE | QS_ALLPOSTMESSAGE);
}

LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    LRESULT result = 0;
    // A failed send also gives 0, so the caller cannot tell it from a procedure that returned 0.
    Send(hWnd, Msg, wParam, lParam, INFINITE, &result);
    return result;
}

LRESULT WINAPI SendMessageTimeoutW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT fuFlags, UINT uTimeout,
                                   PDWORD_PTR lpdwResult)
{
    LRESULT result = 0;
    bool delivered = Send(hWnd, Msg, wParam, lParam, uTimeout, &result);
    // Written on failure too, where it becomes 0.
    if (lpdwResult != nullptr)
        *lpdwResult = DWORD_PTR(result);
    return delivered ? 1 : 0;
}

BOOL WINAPI SendNotifyMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    if (hWnd == HWND_BROADCAST) {
        std::vector<HWND> windows;
        {
            Guard g(S().Lock);
            windows = TopLevelWindowsLocked();
        }
        for (HWND h : windows)
            SendNotifyMessageW(h, Msg, wParam, lParam);
        return TRUE;
    }
    auto w = Find(hWnd);
    if (!w)
        return FALSE;
    if (w->ThreadId == CurrentThreadId()) {
        CallProc(w, Msg, wParam, lParam);
        return TRUE;
    }
    // Checked only for another thread's window: the caller does not wait, so memory it points to
    // could be gone when the message is handled. A call within the thread finishes before this
    // returns.
    if (CarriesPointer(Msg, wParam)) {
        SetLastError(ERROR_MESSAGE_SYNC_ONLY);
        return FALSE;
    }
    auto rec = std::make_shared<SentMessage>();
    rec->Window = hWnd;
    rec->Message = Msg;
    rec->WParam = wParam;
    rec->LParam = lParam;
    rec->SenderThread = CurrentThreadId();
    rec->Notify = true;
    // Nobody waits on Done here, but Deliver and ThreadExiting set it for every record, so it has
    // to be initialized.
    KeInitializeEvent(&rec->Done, NotificationEvent, FALSE);
    Guard g(S().Lock);
    auto q = QueueOfLocked(w->ThreadId);
    if (!q) {
        g.unlock();
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    q->Incoming.push_back(rec);
    NoteInputLocked(*q, QS_SENDMESSAGE);
    ++S().Count.MessagesSent;
    ++S().Count.CrossThreadSends;
    return TRUE;
}

BOOL WINAPI InSendMessage(VOID)
{
    // A message from SendNotifyMessageW gives FALSE, since no sender waits for it. After
    // ReplyMessage the answer is still TRUE.
    return (InSendMessageEx(nullptr) & ISMEX_SEND) ? TRUE : FALSE;
}

DWORD WINAPI InSendMessageEx(LPVOID lpReserved)
{
    std::shared_ptr<Queue> q = CurrentQueue();
    Guard g(S().Lock);
    if (q->Receiving.empty())
        return ISMEX_NOSEND;
    const SentMessage& rec = *q->Receiving.back();
    DWORD flags = rec.Notify ? ISMEX_NOTIFY : ISMEX_SEND;
    // A message already answered gives ISMEX_SEND with ISMEX_REPLIED added. The flag also appears
    // when the sender has timed out.
    if (rec.Replied)
        flags |= ISMEX_REPLIED;
    return flags;
}

// Lets the waiting sender go on while the procedure is still running; Deliver later ignores the
// procedure's own return value. Returns FALSE outside a sent message, for a notification, or when
// the message was already answered.
BOOL WINAPI ReplyMessage(LRESULT lResult)
{
    std::shared_ptr<Queue> q = CurrentQueue();
    std::shared_ptr<SentMessage> rec;
    {
        Guard g(S().Lock);
        if (q->Receiving.empty() || q->Receiving.back()->Replied || q->Receiving.back()->Notify)
            return FALSE;
        rec = q->Receiving.back();
        rec->Replied = true;
        rec->Result = lResult;
    }
    KeSetEvent(&rec->Done, IO_NO_INCREMENT, FALSE);
    return TRUE;
}

LRESULT WINAPI DispatchMessageW(const MSG* lpMsg)
{
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD self = CurrentThreadId();
    if (lpMsg->message == WM_TIMER && lpMsg->lParam != 0) {
        // Only a callback that SetTimer registered for this timer is called:
        // a posted WM_TIMER cannot make the thread call an address of the
        // sender's choosing.
        TIMERPROC proc = nullptr;
        {
            Guard g(S().Lock);
            for (const Timer& t : S().Timers)
                if (t.Window == lpMsg->hwnd && t.Id == lpMsg->wParam && t.ThreadId == self &&
                    reinterpret_cast<LPARAM>(t.Proc) == lpMsg->lParam)
                    proc = t.Proc;
        }
        if (proc != nullptr)
            proc(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, TickCount());
        return 0;
    }
    // Thread messages have no procedure to go to; a loop has to handle them before dispatching.
    if (lpMsg->hwnd == nullptr)
        return 0;
    auto w = Find(lpMsg->hwnd);
    if (!w)
        return 0;
    if (w->ThreadId != self) {
        SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
        return 0;
    }
    return CallProc(w, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

BOOL WINAPI TranslateMessage(const MSG* lpMsg)
{
    if (lpMsg == nullptr || (lpMsg->message != WM_KEYDOWN && lpMsg->message != WM_SYSKEYDOWN))
        return FALSE;
    // The simulated keyboard has one layout: letters (lower case), digits
    // and the space bar make characters.
    WPARAM vk = lpMsg->wParam;
    WCHAR c = 0;
    // The key code of a letter is its capital, so 'Q' (0x51) becomes 'q' (0x71).
    if (vk >= 'A' && vk <= 'Z')
        c = WCHAR(vk - 'A' + 'a');
    else if ((vk >= '0' && vk <= '9') || vk == ' ')
        c = WCHAR(vk);
    else if (vk == 0x0D || vk == 0x1B || vk == 0x08 || vk == 0x09)
        c = WCHAR(vk);
    if (c == 0)
        return FALSE;
    // The character goes to the end of Posted, behind messages already waiting, and is retrieved
    // by a later call.
    Post(lpMsg->hwnd, lpMsg->message == WM_KEYDOWN ? WM_CHAR : WM_SYSCHAR, c, lpMsg->lParam);
    return TRUE;
}

LRESULT WINAPI CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    return lpPrevWndFunc != nullptr ? lpPrevWndFunc(hWnd, Msg, wParam, lParam) : 0;
}

LONG WINAPI GetMessageTime(VOID)
{
    return CurrentQueueField(&Queue::MessageTime);
}

DWORD WINAPI GetQueueStatus(UINT flags)
{
    std::shared_ptr<Queue> q = CurrentQueue();
    Guard g(S().Lock);
    DWORD pending = PendingLocked(*q, machine::Now()) & flags;
    DWORD changed = q->Changed & flags;
    // Clears only the bits asked about, so other kinds are still reported as new. After one posted
    // message, a call with QS_POSTMESSAGE (0x0008) returns 0x00080008 and the next one 0x00080000:
    // still pending, no longer new.
    q->Changed &= ~flags;
    SignalLocked(*q);
    return MAKELONG(changed, pending);
}

DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds,
                                         DWORD dwWakeMask, DWORD dwFlags)
{
    // At most 63 handles are accepted, because the queue's Input takes one of the 64 places.
    if (nCount >= MAXIMUM_WAIT_OBJECTS || (nCount > 0 && pHandles == nullptr) ||
        (dwFlags & ~(MWMO_WAITALL | MWMO_ALERTABLE | MWMO_INPUTAVAILABLE)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::shared_ptr<Queue> q = CurrentQueue();
    PVOID objects[MAXIMUM_WAIT_OBJECTS];
    DWORD referenced = 0;
    auto release = [&] {
        for (DWORD i = 0; i < referenced; ++i)
            ObfDereferenceObject(objects[i]);
    };
    // The references keep the objects alive during the wait even if a handle is closed meanwhile.
    // The counter rises only after a handle has been accepted, so release drops exactly the
    // references held.
    for (; referenced < nCount; ++referenced) {
        void* body = nullptr;
        NTSTATUS status = ob::ReferenceByHandle(pHandles[referenced], SYNCHRONIZE, nullptr, UserMode, &body);
        if (NT_SUCCESS(status)) {
            POBJECT_TYPE type = ob::TypeOf(body);
            bool waitable = type == *ExEventObjectType || type == *PsThreadType || type == *PsProcessType ||
                            type == *ExSemaphoreObjectType || std::string(ob::TypeName(type)) == "Mutant";
            if (!waitable) {
                // This object is not counted in referenced yet, so release would not drop its
                // reference.
                ObfDereferenceObject(body);
                status = STATUS_OBJECT_TYPE_MISMATCH;
            }
        }
        if (!NT_SUCCESS(status)) {
            release();
            win32::FailWith(status);
            return WAIT_FAILED;
        }
        objects[referenced] = body;
    }
    bool waitAll = (dwFlags & MWMO_WAITALL) != 0;
    uint64_t userDeadline = dwMilliseconds == INFINITE
                                ? machine::NoDeadline
                                : machine::Now() + uint64_t(dwMilliseconds) * machine::HnsPerMs;
    DWORD result;
    for (;;) {
        uint64_t deadline = userDeadline;
        {
            Guard g(S().Lock);
            // Without MWMO_INPUTAVAILABLE only input that is new since the last look counts. With
            // it, messages already seen but still queued count as well.
            DWORD ready = (dwFlags & MWMO_INPUTAVAILABLE) ? PendingLocked(*q, machine::Now()) : q->Changed;
            if (!waitAll && (ready & dwWakeMask) != 0) {
                // Input takes the index after the last handle: with two handles it is
                // WAIT_OBJECT_0 + 2. Sent messages are not served here; the caller has to look at
                // its queue for that.
                result = WAIT_OBJECT_0 + nCount;
                break;
            }
            if (dwWakeMask & QS_TIMER)
                deadline = std::min(deadline, NextTimerDueLocked(q->ThreadId));
            // Narrowed for this wait, so that input of other kinds is recorded in Changed without
            // signalling Input.
            q->WakeMask = dwWakeMask;
            SignalLocked(*q);
        }
        objects[nCount] = &q->Input;
        NTSTATUS status = WaitFor(nCount + 1, objects, waitAll ? WaitAll : WaitAny, deadline);
        Guard g(S().Lock);
        // Restored at once, since the other waits of this thread rely on every kind of input
        // signalling Input.
        q->WakeMask = QS_ALLINPUT;
        SignalLocked(*q);
        if (status == STATUS_TIMEOUT) {
            // The wait ended for a timer, not for the caller's time-out, and that is reported as
            // input. With 1000 ms allowed and a timer due in 300, the result at 300 is
            // WAIT_OBJECT_0 + nCount.
            if (deadline < userDeadline && machine::Now() >= deadline) {
                result = WAIT_OBJECT_0 + nCount;
                break;
            }
            result = WAIT_TIMEOUT;
            break;
        }
        // A mutex whose owner ended without releasing it: the index is carried over to the
        // matching WAIT_ABANDONED_0 value.
        if (status >= STATUS_ABANDONED_WAIT_0 && status < STATUS_ABANDONED_WAIT_0 + LONG(nCount)) {
            result = WAIT_ABANDONED_0 + DWORD(status - STATUS_ABANDONED_WAIT_0);
            break;
        }
        if (status >= STATUS_WAIT_0 && status <= STATUS_WAIT_0 + LONG(nCount)) {
            result = WAIT_OBJECT_0 + DWORD(status - STATUS_WAIT_0);
            break;
        }
        result = WAIT_FAILED;
        break;
    }
    {
        Guard g(S().Lock);
        q->WakeMask = QS_ALLINPUT;
        SignalLocked(*q);
    }
    release();
    return result;
}

DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                       DWORD dwWakeMask)
{
    // MWMO_INPUTAVAILABLE is not passed, so input already seen but left in the queue does not end
    // this wait.
    return MsgWaitForMultipleObjectsEx(nCount, pHandles, dwMilliseconds, dwWakeMask, fWaitAll ? MWMO_WAITALL : 0);
}

UINT WINAPI RegisterWindowMessageW(LPCWSTR lpString)
{
    if (lpString == nullptr || lpString[0] == 0 || lstrlenW(lpString) > 255) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Names are compared without regard to case, so "MyMessage" and "MYMESSAGE" get the same
    // number.
    std::u16string key = rtl::Upcase(lpString);
    State& s = S();
    Guard g(s.Lock);
    auto it = s.RegisteredMessages.find(key);
    if (it != s.RegisteredMessages.end())
        return it->second;
    // Known names are looked up first, so they still resolve when the numbers have run out.
    // Stopping at 0xFFFF keeps the counter from moving past the 16-bit range.
    if (s.NextClassAtom < FirstRegisteredMessage || s.NextClassAtom == LastRegisteredMessage) {
        g.unlock();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    UINT atom = s.NextClassAtom++;
    s.RegisteredMessages[key] = atom;
    return atom;
}

UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc)
{
    if (DWORD error = TakeFailure(Operation::SetTimer)) {
        SetLastError(error);
        return 0;
    }
    DWORD self = CurrentThreadId();
    if (hWnd != nullptr) {
        auto w = Find(hWnd);
        if (!w)
            return 0;
        // Only the window's own thread may set its timer. As that thread is running and not
        // asleep, its next wait takes the new due time into account and no wake-up is needed.
        if (w->ThreadId != self) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
    }
    CurrentQueue();
    // An uElapse of 0 becomes USER_TIMER_MINIMUM, 10 ms. RequestedMs keeps the value as asked for.
    UINT interval = std::clamp<UINT>(uElapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    uint64_t due = machine::Now() + uint64_t(interval) * machine::HnsPerMs;
    Guard g(S().Lock);
    // Setting an existing timer again changes it in place and restarts its interval from now, so
    // one window cannot hold two timers with the same id.
    for (Timer& t : S().Timers)
        if (t.Window == hWnd && t.Id == nIDEvent && (hWnd != nullptr || t.ThreadId == self)) {
            t.RequestedMs = uElapse;
            t.IntervalMs = interval;
            t.Due = due;
            t.Proc = lpTimerFunc;
            return hWnd != nullptr ? (nIDEvent != 0 ? nIDEvent : 1) : nIDEvent;
        }
    UINT_PTR id = nIDEvent;
    if (hWnd == nullptr)
        id = S().NextThreadTimerId++;
    S().Timers.push_back(Timer{hWnd, id, self, uElapse, interval, due, lpTimerFunc});
    return hWnd != nullptr ? (id != 0 ? id : 1) : id;
}

BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent)
{
    DWORD self = CurrentThreadId();
    if (hWnd != nullptr) {
        auto w = Find(hWnd);
        if (!w)
            return FALSE;
        // A window's timers are its process's: another process cannot stop them.
        if (w->ProcessId != CurrentProcessId()) {
            Guard g(S().Lock);
            ++S().Count.RefusedFromOtherProcess;
            g.unlock();
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    Guard g(S().Lock);
    auto& timers = S().Timers;
    // Another thread of the same process may stop a window's timer, but a timer without a window
    // only its own thread. No WM_TIMER is left behind in Posted, since RetrieveLocked makes that
    // message from the timer itself.
    for (auto it = timers.begin(); it != timers.end(); ++it)
        if (it->Window == hWnd && it->Id == uIDEvent && (hWnd != nullptr || it->ThreadId == self)) {
            timers.erase(it);
            return TRUE;
        }
    g.unlock();
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

}  // extern "C"
