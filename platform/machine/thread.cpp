#include "machine/thread.h"

#include <pthread.h>

#include <atomic>

#include "ke/dispatcher.h"
#include "machine/bugcheck.h"
#include "machine/fiber.h"
#include "machine/machine.h"
#include "machine/scheduler.h"

namespace machine {
namespace {

// Read on every platform call: the initial-exec model spares the lookup a
// shared library's thread-local variable otherwise costs.
thread_local ThreadContext* Current __attribute__((tls_model("initial-exec"))) = nullptr;
std::atomic<PEPROCESS (*)()> ProcessProvider{nullptr};
std::atomic<uint64_t> NextSerial{1};

void InitListHead(LIST_ENTRY* head)
{
    head->Flink = head;
    head->Blink = head;
}

// Gives t its identity and thread object and counts it running.
void Register(ThreadContext* t, std::string name, const ThreadOptions& options)
{
    Machine* m = Machine::Current();
    if (!m)
        BugCheck(MANUALLY_INITIATED_CRASH, 0, 0, 0, 0, "machine thread \"%s\" started with no machine running",
                 name.c_str());
    t->Name = std::move(name);
    t->Kind = options.Kind;
    t->Process = options.Process;
    t->Serial = NextSerial.fetch_add(1);
    unsigned processors = m->Config().Processors;
    t->Processor = options.Processor != UINT32_MAX ? options.Processor : unsigned(t->Serial % processors);
    PETHREAD object = options.Object;
    if (!object) {
        t->OwnThreadObject = std::make_unique<ETHREAD>();
        object = t->OwnThreadObject.get();
        ke::InitializeThreadObject(object);
        object->Cid.UniqueProcess = reinterpret_cast<HANDLE>(SystemProcessId);
    }
    // Thread ids are multiples of 4, as on the platform.
    object->Cid.UniqueThread = reinterpret_cast<HANDLE>(uintptr_t(t->Serial * 4 + 1000));
    t->KThread = &object->Tcb;
    t->AtExit = options.AtExit;

    Scheduler& s = m->Sched();
    DispatcherLock lock = s.Lock();
    s.Enter(t);     // may fail for memory: before the object points at the thread
    object->Tcb.MachineThread = t;
}

// The end of every machine thread: the checks of a thread that returns, the
// thread object, then leaving the scheduler.
void Finish(ThreadContext* t)
{
    if (!t->SpinLocks.empty())
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, reinterpret_cast<ULONG_PTR>(t->SpinLocks.back()),
                 t->SpinLocks.size(), 0, 0, "thread \"%s\" ended holding %zu spin lock(s), the last %p",
                 t->Name.c_str(), t->SpinLocks.size(), static_cast<void*>(t->SpinLocks.back()));
    if (t->Irql != PASSIVE_LEVEL)
        BugCheck(IRQL_GT_ZERO_AT_SYSTEM_SERVICE, t->Irql, 0, 0, 0, "thread \"%s\" ended at IRQL %u",
                 t->Name.c_str(), unsigned(t->Irql));
    if (t->CriticalRegion != 0)
        BugCheck(APC_INDEX_MISMATCH, 0, t->CriticalRegion, 0, 0,
                 "thread \"%s\" ended inside %d critical region(s)", t->Name.c_str(), int(t->CriticalRegion));

    ke::ThreadEnded(t);
    if (t->AtExit)
        t->AtExit();   // may free a system thread's object
    t->KThread = nullptr;

    Scheduler& s = CurrentScheduler();
    DispatcherLock lock = s.Lock();
    s.ThreadEnded.WakeAll();   // before Leave: the joiners count as running first
    s.Leave(t);
}

void Run(ThreadContext* t, int hostProcessor, int hostLevel)
{
    PinHostThread(hostProcessor);
    // The host's name (15 characters at most) tells machine threads apart in a profile.
    char hostName[16] = {};
    t->Name.copy(hostName, sizeof(hostName) - 1);
    pthread_setname_np(pthread_self(), hostName);
    if (hostLevel)
        SetHostRealTimeLevel(nullptr, hostLevel);
    Current = t;
    t->Body();
    t->Body = nullptr;
    Finish(t);
    Current = nullptr;
}

// A fiber's start: as Run, without the host's part.
void RunFiber()
{
    ThreadContext* t = Current;
    t->Body();
    t->Body = nullptr;
    Finish(t);
    CurrentScheduler().EndFiber(t);
}

// Host-joins detached threads that have ended. Not under the dispatcher lock.
void ReapDetached(bool all)
{
    // Moved node by node, so reaping allocates nothing and cannot fail.
    std::list<std::shared_ptr<ThreadContext>> ended;
    {
        Scheduler& s = CurrentScheduler();
        DispatcherLock lock = s.Lock();
        auto& d = s.Detached;
        for (auto it = d.begin(); it != d.end();) {
            auto next = std::next(it);
            if (all || (*it)->Ended)
                ended.splice(ended.end(), d, it);
            it = next;
        }
    }
    for (auto& t : ended) {
        Thread handle(std::move(t));
        handle.Join();
    }
}

}  // namespace

ThreadContext::ThreadContext()
{
    InitListHead(&OwnedMutants);
}

ThreadContext::~ThreadContext() = default;

ThreadContext* CurrentThread()
{
    return Current;
}

void SetCurrentThread(ThreadContext* t)
{
    Current = t;
}

SystemServiceScope::SystemServiceScope() : Thread(Current)
{
    if (Thread != nullptr)
        ++Thread->SystemServiceDepth;
}

SystemServiceScope::~SystemServiceScope()
{
    if (Thread != nullptr)
        --Thread->SystemServiceDepth;
}

bool InSystemService()
{
    ThreadContext* t = Current;
    return t != nullptr && t->SystemServiceDepth > 0;
}

ThreadContext* RequireCurrentThread(const char* api)
{
    ThreadContext* t = Current;
    if (!t)
        BugCheck(MANUALLY_INITIATED_CRASH, 0, 0, 0, 0,
                 "%s called on a host thread that is not a machine thread (start it with machine::StartThread or "
                 "attach it with machine::AttachedThread)",
                 api);
    return t;
}

Thread& Thread::operator=(Thread&& other) noexcept
{
    if (this != &other) {
        Join();
        Ctx = std::move(other.Ctx);
        Node = std::move(other.Node);
    }
    return *this;
}

Thread::~Thread()
{
    Join();
}

void Thread::Join()
{
    if (!Ctx)
        return;
    ThreadContext* self = CurrentThread();
    if (self == Ctx.get())
        BugCheck(MANUALLY_INITIATED_CRASH, 0, 0, 0, 0, "thread \"%s\" joins itself", self->Name.c_str());
    if (self) {
        // A platform wait, so that the clock can move while the other thread runs to its end.
        Scheduler& s = CurrentScheduler();
        DispatcherLock lock = s.Lock();
        while (!Ctx->Ended || (Ctx->Fiber && !Ctx->FiberGone))
            WaitOn(lock, s.ThreadEnded, NoDeadline, "Thread::Join");
    } else if (Ctx->Fiber) {
        // From outside the machine: the fiber host lets it go soon after it ends.
        Scheduler& s = CurrentScheduler();
        for (;;) {
            {
                DispatcherLock lock = s.Lock();
                if (Ctx->FiberGone)
                    break;
            }
            std::this_thread::yield();
        }
    }
    if (Ctx->Host.joinable())
        Ctx->Host.join();
    Ctx.reset();
    Node.clear();
}

void Thread::Detach()
{
    if (!Ctx)
        return;
    Scheduler& s = CurrentScheduler();
    DispatcherLock lock = s.Lock();
    if (Node.empty())
        s.Detached.push_back(std::move(Ctx));
    else
        s.Detached.splice(s.Detached.end(), Node);
    Ctx.reset();
}

Thread StartThread(std::string name, std::function<void()> body, ThreadOptions options)
{
    ReapDetached(false);
    auto t = std::make_shared<ThreadContext>();
    std::list<std::shared_ptr<ThreadContext>> node{t};
    t->Body = std::move(body);
    Machine* m = Machine::Current();
    t->Fiber = options.MayRunAsFiber && m && m->Sched().FibersOn();
    Register(t.get(), std::move(name), options);
    if (t->Fiber) {
        m->Sched().StartFiber(t.get(), RunFiber);
        return Thread(std::move(node));
    }
    try {
        t->Host = std::thread(Run, t.get(), Machine::Current()->HostProcessor(), options.HostLevel);
    } catch (...) {
        Scheduler& s = CurrentScheduler();
        DispatcherLock lock = s.Lock();
        t->KThread->MachineThread = nullptr;
        s.Leave(t.get());
        throw;
    }
    return Thread(std::move(node));
}

// Joins every detached thread; the caller has waited until no ordinary thread lives.
void JoinDetachedThreads()
{
    ReapDetached(true);
}

AttachedThread::AttachedThread(std::string name)
{
    if (Current)
        return;
    Ctx = std::make_shared<ThreadContext>();
    Register(Ctx.get(), std::move(name), ThreadOptions{});
    Affinity = std::make_unique<HostAffinityScope>(Machine::Current()->HostProcessor());
    Current = Ctx.get();
}

AttachedThread::~AttachedThread()
{
    if (!Ctx)
        return;
    Finish(Ctx.get());
    Current = nullptr;
    Affinity.reset();
}

void SetSystemProcessProvider(PEPROCESS (*provider)())
{
    ProcessProvider.store(provider);
}

PEPROCESS SystemProcess()
{
    auto provider = ProcessProvider.load();
    return provider ? provider() : nullptr;
}

}  // namespace machine
