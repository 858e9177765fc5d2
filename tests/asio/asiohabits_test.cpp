// The driver under the habits of real hosts, one row each: a host that acts
// on reset requests from its own thread, one that polls the position and
// stops and disposes from other threads, one that uses the smallest or the
// largest buffer, one beside which another program makes and releases a
// driver object only to read its name. Every row streams with the counter
// unbroken and leaves the device usable.
#include <atomic>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "asiodriver_fixture.h"
#include "namedobjects.h"
#include "ob/process.h"
#include "win32/process.h"

namespace asiodrivertest {
namespace {

// The simulated device's render statistics are read for this endpoint, so the output side is
// judged by what arrived at the device and not by what the host believes it sent.
constexpr uint8_t RenderEndpoint = 0x01;

// Rows fill this struct by position, and the four flags are adjacent bools, so a field added or
// moved here silently changes what each row tests. The flags are independent of one another, and
// the last row sets them all.
struct Habit {
    const char* Name;
    DWORD Index;                // "buffer_size_index"
    bool ResetOnOwnThread;      // the panel changes the rate mid-stream, the host rebuilds
    bool PollFromOwnThread;
    bool StopFromOtherThread;   // stop and disposeBuffers from a thread of their own
    bool ListFromOtherProcess;  // another program lists the driver's name while it streams
};

// Adds a second process, which plays the settings panel, to the driver fixture. The callback tests
// below derive from this class for the same reason: one of their rows needs a rate change that
// comes from outside the host.
class AsioHabitsTest : public AsioDriverTest {
protected:
    void SetUp() override
    {
        AsioDriverTest::SetUp();
        SetStoredRate(48000);
        Panel = ob::CreateProcess("qvfl7asiocpl.exe");
    }
    void TearDown() override
    {
        // The host is given the driver pointer in Attach, so it goes before the driver object is
        // released. Rows that ran to their end have already released the driver; the null check
        // below leaves work only for a row that an ASSERT cut short.
        Host.reset();
        if (Driver != nullptr)
            Release();
        ob::DestroyProcess(Panel);
        AsioDriverTest::TearDown();
    }

    // A rate change in the panel's process, told to the driver as the panel tells it.
    void PanelSetsRate(DWORD rate)
    {
        win32::RunInProcess(Panel, "panel", [&] {
            HANDLE mutex = CreateMutexExW(nullptr, DeviceAccessMutexName, 0, DeviceAccessMutexRights);
            // The mutex is held from before the rate is written until after the event is set, so a
            // thread that wakes on the event and then takes the mutex finds the new rate already
            // stored.
            DWORD wait = WaitForSingleObject(mutex, INFINITE);
            CmnRegUtil().SetSamplingRate(rate);
            HANDLE changed = OpenEventW(EVENT_MODIFY_STATE, FALSE, SettingsChangedEventName);
            SetEvent(changed);
            CloseHandle(changed);
            // An abandoned wait also hands over ownership, so both results must release the mutex;
            // leaving it held would block every later waiter.
            if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED)
                ReleaseMutex(mutex);
            CloseHandle(mutex);
        });
    }

    // Runs the call on a machine thread of its own and waits for it.
    static ASIOError OnOtherThread(const std::function<ASIOError()>& call)
    {
        // CreateThread takes a plain function pointer, so the lambda can capture nothing and both
        // the call and its answer travel through this struct. The result starts as
        // ASE_HWMalfunction so that a thread that never wrote its answer cannot pass for ASE_OK.
        struct Job {
            const std::function<ASIOError()>* call;
            ASIOError result;
        } job{&call, ASE_HWMalfunction};
        HANDLE thread = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto* j = static_cast<Job*>(p);
                j->result = (*j->call)();
                return 0;
            },
            &job, 0, nullptr);
        EXPECT_NE(thread, nullptr);
        EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
        CloseHandle(thread);
        return job.result;
    }

    // Made in SetUp and destroyed in TearDown, so one panel process serves all the rows of a test.
    PEPROCESS Panel = nullptr;
};

// All rows share one plugged device but each makes its own driver object, so anything a row leaves
// behind on the device would show up in the rows after it.
TEST_F(AsioHabitsTest, EveryHostHabitStreamsWithTheCounterUnbroken)
{
    const Habit habits[] = {
        {"plain", 8, false, false, false, false},
        {"resets acted on from the host's own thread", 8, true, false, false, false},
        {"position polled, stop and dispose from other threads", 8, false, true, true, false},
        {"the smallest buffer", 0, false, true, false, false},
        {"the largest buffer", 128, false, false, true, false},
        {"listed by another program while streaming", 8, false, false, false, true},
        {"all at once, smallest buffer", 0, true, true, true, true},
    };
    PluggedDevice& device = PlugDevice(Fenlow2x2);
    ASSERT_TRUE(Started(device));
    for (const Habit& habit : habits) {
        SCOPED_TRACE(habit.Name);
        // Index and rate are stored again for each row, and before Init, because a row with a
        // panel change writes 44100 to the same setting and the row's end puts the index back to
        // 8.
        SetStoredIndex(habit.Index);
        SetStoredRate(48000);
        ASSERT_NE(Init(), nullptr);
        sim::AsioHostOptions options;
        options.ResetOnOwnThread = habit.ResetOnOwnThread;
        options.PollPositionFromOwnThread = habit.PollFromOwnThread;
        ASSERT_EQ(CreateAll(0, options), ASE_OK);
        ASSERT_EQ(Driver->start(), ASE_OK);
        Wait(300);

        if (habit.ResetOnOwnThread) {
            PanelSetsRate(44100);
            // Gives the reset request time to travel from the panel's event through the driver to
            // the host's own thread before the rebuild is waited for. One panel change must lead
            // to exactly one rebuild.
            Wait(100);
            Host->WaitForRebuilds();
            sim::AsioHostStats s = Host->Stats();
            EXPECT_EQ(s.Rebuilds, 1u);
            EXPECT_EQ(s.RebuildFailures, 0u) << s.LastRebuildError;
            // The new buffers keep the driver's rate and store it again.
            EXPECT_EQ(Rate(Driver), 48000);
        }
        if (habit.ListFromOtherProcess) {
            UseDriverFromOtherProgram("hostlist.exe", false);
            EXPECT_EQ(StoredRate(), 48000u) << "the lister left the stored rate alone";
        }

        // A stretch of steady streaming: the counter both ways, unbroken.
        std::optional<sim::usb::RenderStats> before = device.Device->Render(RenderEndpoint);
        sim::AsioHostStats first = Host->Stats();
        Wait(500);
        sim::AsioHostStats s = Host->Stats();
        std::optional<sim::usb::RenderStats> after = device.Device->Render(RenderEndpoint);
        ASSERT_TRUE(before.has_value() && after.has_value());
        // Half a second at 48000 is 24000 frames. With a buffer of 480 frames that is 50 switches,
        // and 50 * 99 / 100 gives 49 in integer arithmetic. Rounding down always leaves at least
        // one switch of slack, which large buffers with few switches need.
        EXPECT_GE(s.Switches - first.Switches, uint64_t(48000 / 2 / BufferSize) * 99 / 100);
        // This count is held to zero outright, so a break before the measured stretch fails the
        // row too. The device's break count below is only compared with its earlier value, because
        // the device outlives the row.
        EXPECT_EQ(s.InputBreaks, 0u);
        EXPECT_GT(s.InputPatternFrames, first.InputPatternFrames);
        EXPECT_EQ(after->patternBreaks, before->patternBreaks);
        // About 24000 frames are due in the half second; asking for more than 10000 proves that
        // the pattern really flowed, since an idle stream would also show no new breaks.
        EXPECT_GT(after->patternFrames, before->patternFrames + 10000);
        EXPECT_EQ(s.HalfRepeats, first.HalfRepeats);
        // The stream has run for at least 300 + 500 ms by now, so more than 100 polls means
        // roughly one every 8 ms or faster.
        if (habit.PollFromOwnThread)
            EXPECT_GT(s.PositionPolls, 100u);

        // The host's habits end before either way of stopping, so that they do not overlap with
        // the buffers being taken down.
        Host->StopHabits();
        if (habit.StopFromOtherThread) {
            EXPECT_EQ(OnOtherThread([&] { return Driver->stop(); }), ASE_OK);
            // Detaching sits between the two calls: the stream has stopped by then, and the host
            // must let go of the buffers before disposeBuffers takes them away.
            Host->Detach();
            EXPECT_EQ(OnOtherThread([&] { return Driver->disposeBuffers(); }), ASE_OK);
        } else {
            EXPECT_EQ(Driver->stop(), ASE_OK);
            EXPECT_EQ(Dispose(), ASE_OK);
        }
        Release();

        // The device is left usable: a new object streams on it at once.
        SetStoredIndex(8);
        SetStoredRate(48000);
        ASSERT_NE(Init(), nullptr);
        ASSERT_EQ(CreateAll(), ASE_OK);
        ASSERT_EQ(Driver->start(), ASE_OK);
        Wait(100);
        EXPECT_EQ(Driver->stop(), ASE_OK);
        // In 100 ms about 4800 frames pass at 48000, so more than 10 switches needs a buffer of at
        // most some 436 frames. A larger index stored above would fail here even on a healthy
        // stream.
        EXPECT_GT(Host->Stats().Switches, 10u);
        EXPECT_EQ(Dispose(), ASE_OK);
        Host.reset();
        Release();
    }
}


// ---- Calls the host makes from inside the driver's own callbacks ----

enum class Where {
    Switch,                 // bufferSwitch, on the streaming thread
    TimeInfoSwitch,         // bufferSwitchTimeInfo, on the streaming thread
    ResetFromStream,        // asioMessage(kAsioResetRequest) the streaming thread raised
    ResetFromPanel,         // asioMessage(kAsioResetRequest) on the settings thread, for the panel's rate
    LatenciesChanged,       // asioMessage(kAsioLatenciesChanged) after the first outputReady
    EngineVersion,          // asioMessage(kAsioEngineVersion) inside createBuffers
    SupportsTimeInfo,       // asioMessage(kAsioSupportsTimeInfo) inside createBuffers
};

// What goes on while the callback is still inside its calls. Run arranges it so that the row's
// steps start only once the unplug or the rate change has taken hold.
enum class Meanwhile {
    Nothing,
    Unplug,                 // the device goes away mid-stream
    RateChange,             // a second host thread runs setSampleRate(44100) meanwhile
};

enum class Call { Latencies, BufferSize, Channels, ChannelInfo, CanRate, SampleRate, Position, OutputReady,
                  Stop, Dispose, Create, Start, SetRate };

// Steps run in order inside the callback, and their answers are matched to the row by index
// afterwards.
struct Step {
    Call What;
    ASIOError Answer;
    double Rate = 0;        // SetRate: the rate asked for; SampleRate: the rate answered
};

struct CallbackRow {
    const char* Name;
    Where At;
    Meanwhile Beside;
    std::vector<Step> Steps;
    bool GoesOn;            // the stream runs after the callback (else it stays stopped)
    // Rows with an unplug put 0 here, and Run does not ask for the rate in those rows.
    double RateAfter;       // asked from the host's thread afterwards
    // ASE_OK where the stream is merely stopped and its buffers still exist. ASE_NotPresent where
    // it is already running, where the buffers were disposed, or where the device is gone.
    ASIOError StartAfter;   // a later start from the host's thread
};

constexpr const char* RenderOnly = "generic-uac2-hs-render-only";
// Upper limit for each later call from the host's thread; a driver left locked by the callback's
// calls would exceed it.
constexpr DWORD LaterCallMs = 1000;

class AsioCallbackCallsTest : public AsioHabitsTest {
protected:
    // Answers taken on the test's own thread, against which Make compares what the same questions
    // return inside the callback.
    struct Reference {
        LONG InputLatency = 0, OutputLatency = 0;
        LONG BufferSize = 0;
        LONG Inputs = 0, Outputs = 0;
        ASIOChannelInfo Channel{};
    };

    Reference Read()
    {
        Reference r;
        EXPECT_EQ(Driver->getLatencies(&r.InputLatency, &r.OutputLatency), ASE_OK);
        LONG min = 0, max = 0, granularity = 0;
        EXPECT_EQ(Driver->getBufferSize(&min, &max, &r.BufferSize, &granularity), ASE_OK);
        EXPECT_EQ(Driver->getChannels(&r.Inputs, &r.Outputs), ASE_OK);
        // The channel number and direction are inputs to getChannelInfo. Output channel 0 is asked
        // for here and in Make, so every profile the test runs on needs at least one output.
        r.Channel.channel = 0;
        r.Channel.isInput = ASIOFalse;
        EXPECT_EQ(Driver->getChannelInfo(&r.Channel), ASE_OK);
        return r;
    }

    ASIOError CreateForHost()
    {
        // createBuffers fills the buffer pointers in Infos, so Attach can only follow it. Host
        // must already exist, as its callbacks are passed in, and the driver may call them before
        // createBuffers returns. This also runs from inside a callback, for the Create step.
        ASIOError result = Driver->createBuffers(Infos.data(), LONG(Infos.size()), BufferSize, Host->Callbacks());
        if (result == ASE_OK) {
            LONG inputs = 0, outputs = 0;
            Driver->getChannels(&inputs, &outputs);
            Host->Attach(Driver, Infos.data(), LONG(Infos.size()), BufferSize, inputs, outputs);
        }
        return result;
    }

    // One call as the host makes it; the answer, with what it got checked
    // against the same question asked from the host's own thread.
    ASIOError Make(const Step& step, const Reference& ref, bool compare, bool compareLatencies)
    {
        switch (step.What) {
        case Call::Latencies: {
            // Neither value is a possible latency, so a call that answers ASE_OK without writing
            // its results fails the comparison.
            LONG in = -1, out = -1;
            ASIOError e = Driver->getLatencies(&in, &out);
            if (compareLatencies) {
                EXPECT_EQ(in, ref.InputLatency);
                EXPECT_EQ(out, ref.OutputLatency);
            }
            return e;
        }
        case Call::BufferSize: {
            LONG min = 0, max = 0, preferred = 0, granularity = -1;
            ASIOError e = Driver->getBufferSize(&min, &max, &preferred, &granularity);
            if (compare) {
                EXPECT_EQ(preferred, ref.BufferSize);
            }
            return e;
        }
        case Call::Channels: {
            LONG inputs = -1, outputs = -1;
            ASIOError e = Driver->getChannels(&inputs, &outputs);
            if (compare) {
                EXPECT_EQ(inputs, ref.Inputs);
                EXPECT_EQ(outputs, ref.Outputs);
            }
            return e;
        }
        case Call::ChannelInfo: {
            ASIOChannelInfo info{};
            info.channel = 0;
            info.isInput = ASIOFalse;
            ASIOError e = Driver->getChannelInfo(&info);
            if (compare) {
                EXPECT_EQ(info.type, ref.Channel.type);
                EXPECT_STREQ(info.name, ref.Channel.name);
                // Expects the channel to be in use, so this step belongs only in rows where
                // buffers have been created before the callback.
                EXPECT_EQ(info.isActive, ASIOTrue);
            }
            return e;
        }
        case Call::CanRate:
            return Driver->canSampleRate(44100);
        case Call::SampleRate: {
            ASIOSampleRate rate = 0;
            ASIOError e = Driver->getSampleRate(&rate);
            // Compared with the row's own figure and never skipped, so the rate is checked even
            // with the device unplugged or in the middle of a change.
            EXPECT_EQ(rate, step.Rate);
            return e;
        }
        case Call::Position: {
            ASIOSamples position{};
            ASIOTimeStamp stamp{};
            return Driver->getSamplePosition(&position, &stamp);
        }
        case Call::OutputReady:
            return Driver->outputReady();
        case Call::Stop:
            return Driver->stop();
        case Call::Dispose:
            // The host is detached even if the driver then refuses, as it does while a second
            // thread changes the rate. The buffers then still exist, and Run disposes of them
            // later.
            Host->Detach();
            return Driver->disposeBuffers();
        case Call::Create:
            return CreateForHost();
        case Call::Start:
            return Driver->start();
        case Call::SetRate:
            return Driver->setSampleRate(step.Rate);
        }
        return ASE_HWMalfunction;
    }

    // Runs one row: sets up the stream, lets one callback perform the steps on the thread that
    // raised it, waits for it to finish, then checks the stream and the later calls from the
    // test's thread. It uses ASSERT, which leaves only this function, so the caller has to look
    // for a fatal failure itself.
    void Run(const CallbackRow& row, const char* profile)
    {
        PluggedDevice& device = PlugDevice(profile);
        ASSERT_TRUE(Started(device));
        SetStoredIndex(8);
        SetStoredRate(48000);
        ASSERT_NE(Init(), nullptr);
        const DWORD testThread = GetCurrentThreadId();
        // These two messages arrive while createBuffers is running on the test's own thread, so
        // the checks that the callback came on another thread do not apply to them.
        const bool inCreate = row.At == Where::EngineVersion || row.At == Where::SupportsTimeInfo;
        const bool onSwitch = row.At == Where::Switch || row.At == Where::TimeInfoSwitch;

        std::atomic<bool> armed{false};
        std::atomic<bool> fired{false};
        std::atomic<HANDLE> changer{nullptr};
        std::atomic<DWORD> insideThread{0};
        HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE inSwitch = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE unplugged = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::vector<ASIOError> answers;
        Reference ref;
        IASIO* driver = Driver;

        auto inside = [&] {
            // The order of the two tests matters: a callback that comes before arming must not use
            // up the single firing. Storing armed after ref is written, and loading it here first,
            // also makes ref readable from this thread without a lock.
            if (!armed.load() || fired.exchange(true))
                return;
            insideThread.store(GetCurrentThreadId());
            if (row.Beside == Meanwhile::RateChange) {
                // The second thread's setSampleRate needs the streaming side to yield while this
                // callback still occupies it. A step that waited for the change to end would
                // therefore never return, which is the deadlock these rows look for.
                changer.store(CreateThread(
                    nullptr, 0,
                    [](LPVOID p) -> DWORD { return DWORD(static_cast<IASIO*>(p)->setSampleRate(44100)); },
                    driver, 0, nullptr));
                // The change has begun once the rate it applies is reported;
                // it then holds DeviceAccessMutex, and the next query comes
                // back once it waits for this thread.
                ASIOSampleRate rate = 0;
                for (int i = 0; i < 1000 && rate != 44100; ++i) {
                    Driver->getSampleRate(&rate);
                    if (rate != 44100)
                        Sleep(1);
                }
                EXPECT_EQ(rate, 44100);
                LONG inputs = 0, outputs = 0;
                Driver->getChannels(&inputs, &outputs);
            }
            // Holds the switch open until the test has unplugged the device, so that the steps
            // meet a device already gone. The reset rows need no such meeting, since there the
            // unplug itself brings the callback.
            if (row.Beside == Meanwhile::Unplug && onSwitch) {
                SetEvent(inSwitch);
                WaitForSingleObject(unplugged, INFINITE);
            }
            bool compare = row.Beside != Meanwhile::Unplug;
            // Latencies are compared only in switches. Inside createBuffers the reference was read
            // before the buffers existed, and around kAsioLatenciesChanged the figures may just
            // have moved.
            bool compareLatencies = compare && onSwitch;
            for (const Step& step : row.Steps)
                answers.push_back(Make(step, ref, compare, compareLatencies));
            // Must stay last: answers is a plain vector, and this event is what tells the test's
            // thread that it may read it.
            SetEvent(done);
        };

        sim::AsioHostOptions options;
        options.TimeInfo = row.At == Where::TimeInfoSwitch;
        // The latencies message follows the first outputReady, so the host has to call it for
        // these rows to fire at all.
        options.CallOutputReady = row.At == Where::LatenciesChanged;
        LONG inputs = 0, outputs = 0;
        ASSERT_EQ(Driver->getChannels(&inputs, &outputs), ASE_OK);
        LONG min = 0, max = 0, granularity = 0;
        ASSERT_EQ(Driver->getBufferSize(&min, &max, &BufferSize, &granularity), ASE_OK);
        Infos.assign(size_t(inputs + outputs), ASIOBufferInfo{});
        // Inputs come first, then outputs numbered from 0 again: with two of each, i = 2 becomes
        // output 0 and i = 3 output 1. With no inputs the list starts at output 0.
        for (LONG i = 0; i < inputs + outputs; ++i) {
            Infos[i].isInput = i < inputs ? ASIOTrue : ASIOFalse;
            Infos[i].channelNum = i < inputs ? i : i - inputs;
        }
        // The host and both its hooks are in place before createBuffers, because some rows fire on
        // messages sent during that call.
        Host = std::make_unique<sim::AsioTestHost>(options);
        Host->OnSwitch = [&](LONG) {
            if (onSwitch)
                inside();
        };
        // Switch rows get 0, which no ASIO selector uses, so messages never set them off.
        const LONG selector = row.At == Where::ResetFromStream || row.At == Where::ResetFromPanel
                                  ? kAsioResetRequest
                              : row.At == Where::LatenciesChanged ? kAsioLatenciesChanged
                              : row.At == Where::EngineVersion    ? kAsioEngineVersion
                              : row.At == Where::SupportsTimeInfo ? kAsioSupportsTimeInfo
                                                                     : 0;
        Host->OnMessage = [&, selector](LONG s, LONG, LONG*) {
            // The messages of interest on the driver's threads, or inside createBuffers.
            if (s == selector && (inCreate || GetCurrentThreadId() != testThread))
                inside();
            return false;
        };

        // Arming has to come before the call, since the message is raised inside it and will not
        // wait for anything set afterwards.
        if (inCreate) {
            ref = Read();
            armed.store(true);
        }
        ASSERT_EQ(CreateForHost(), ASE_OK);
        if (row.At == Where::LatenciesChanged) {
            ref = Read();
            armed.store(true);      // the first outputReady comes with the first switches
        }
        ASSERT_EQ(Driver->start(), ASE_OK);
        Wait(200);
        // The remaining rows are armed only after 200 ms of streaming, so that the callback hits a
        // stream in full flow and not its start.
        if (!inCreate && row.At != Where::LatenciesChanged) {
            ref = Read();
            armed.store(true);
        }
        if (row.At == Where::ResetFromPanel)
            PanelSetsRate(44100);
        if (row.Beside == Meanwhile::Unplug) {
            if (onSwitch) {
                ASSERT_EQ(WaitForSingleObject(inSwitch, 2000), WAIT_OBJECT_0);
            }
            Unplug(device);
            SetEvent(unplugged);
        }
        ASSERT_EQ(WaitForSingleObject(done, 5000), WAIT_OBJECT_0) << "the callback came and its calls returned";
        if (!inCreate) {
            EXPECT_NE(insideThread.load(), testThread) << "called back on the driver's thread";
        }
        ASSERT_EQ(answers.size(), row.Steps.size());
        for (size_t i = 0; i < answers.size(); ++i)
            EXPECT_EQ(answers[i], row.Steps[i].Answer) << "step " << i;

        if (HANDLE c = changer.load()) {
            ASSERT_EQ(WaitForSingleObject(c, 2000), WAIT_OBJECT_0) << "the second thread's change ended";
            // ASE codes are signed and a thread's exit code is not, so a result such as -1000 is
            // cast to DWORD by the thread and back to LONG for the check.
            DWORD result = DWORD(ASE_HWMalfunction);
            GetExitCodeThread(c, &result);
            EXPECT_EQ(LONG(result), ASE_OK) << "the second thread's setSampleRate";
            CloseHandle(c);
        }
        Host->OnSwitch = nullptr;
        // Lets a switch already under way finish before counting, because a stopped stream must
        // then show exactly no further switches. For a running one, 200 ms at 44100 is 8820
        // frames, so more than 10 switches fits buffers of up to about 800 frames.
        Wait(50);
        uint64_t before = Host->Stats().Switches;
        Wait(200);
        uint64_t after = Host->Stats().Switches;
        if (row.GoesOn) {
            EXPECT_GT(after, before + 10) << "the stream goes on";
        } else {
            EXPECT_EQ(after, before) << "the stream stays stopped";
        }
        sim::AsioHostStats s = Host->Stats();
        EXPECT_EQ(s.RateDidChangeCalls, 0u) << "rate changes reach the host as reset requests only";
        // Only the stream that found the device gone asks for a reset; one
        // the host stopped in its switch never looks.
        EXPECT_EQ(s.ResetRequests, row.At == Where::ResetFromStream || row.At == Where::ResetFromPanel ? 1u : 0u);
        if (row.Beside != Meanwhile::Unplug) {
            EXPECT_EQ(Rate(Driver), row.RateAfter);
        }
        // The last successful Dispose or Create decides. Stop, dispose, create, start sets this to
        // true and then back to false, so the later disposeBuffers must answer ASE_OK; a Dispose
        // that was refused does not count.
        bool disposed = false;
        for (size_t i = 0; i < row.Steps.size(); ++i)
            if (row.Steps[i].Answer == ASE_OK && (row.Steps[i].What == Call::Dispose || row.Steps[i].What == Call::Create))
                disposed = row.Steps[i].What == Call::Dispose;

        // Later calls from the host's own thread come back at once.
        auto timed = [&](const char* what, const std::function<ASIOError()>& call) {
            ULONGLONG begin = GetTickCount64();
            ASIOError e = call();
            EXPECT_LT(GetTickCount64() - begin, LaterCallMs) << what;
            return e;
        };
        EXPECT_EQ(timed("start", [&] { return Driver->start(); }), row.StartAfter);
        // The answer is not checked, because whether anything is running at this point differs
        // from row to row.
        timed("stop", [&] { return Driver->stop(); });
        EXPECT_EQ(timed("disposeBuffers", [&] { return Dispose(); }), disposed ? ASE_NotPresent : ASE_OK);
        Host->OnMessage = nullptr;
        timed("Release", [&] {
            Release();
            return ASE_OK;
        });
        Host.reset();
        CloseHandle(done);
        CloseHandle(inSwitch);
        CloseHandle(unplugged);
        // Either way the device is gone when the row ends, as the next row plugs in one of its
        // own.
        if (row.Beside == Meanwhile::Unplug)
            Wait(50);   // the last close lets the removal finish
        else
            Unplug(device);
        Wait(50);
    }
};

TEST_F(AsioCallbackCallsTest, EveryCallFromInsideACallbackAnswersAndNeverWaitsForItsOwnThread)
{
    const std::vector<Step> queries = {
        {Call::Latencies, ASE_OK},   {Call::BufferSize, ASE_OK},        {Call::Channels, ASE_OK},
        {Call::ChannelInfo, ASE_OK}, {Call::CanRate, ASE_OK},           {Call::SampleRate, ASE_OK, 48000},
        {Call::Position, ASE_OK},    {Call::OutputReady, ASE_OK},
    };
    std::vector<Step> queriesDuringChange = queries;
    // Index 5 is the SampleRate entry in the list above; reordering that list means changing this
    // index as well.
    queriesDuringChange[5].Rate = 44100;    // the rate being applied
    const ASIOError ok = ASE_OK;
    const ASIOError notPresent = ASE_NotPresent;
    // During a second thread's change, Stop is accepted but Dispose and SetRate answer
    // ASE_NotPresent, and the change still ends at 44100. The panel's row differs: the driver only
    // asks for a reset, so the rate stays at 48000 both in the callback and after it, as this host
    // does not rebuild.
    const CallbackRow rows[] = {
        {"bufferSwitch: every query", Where::Switch, Meanwhile::Nothing, queries, true, 48000, notPresent},
        {"bufferSwitchTimeInfo: every query", Where::TimeInfoSwitch, Meanwhile::Nothing, queries, true, 48000,
         notPresent},
        {"bufferSwitch: stop", Where::Switch, Meanwhile::Nothing, {{Call::Stop, ok}}, false, 48000, ok},
        {"bufferSwitchTimeInfo: stop and dispose", Where::TimeInfoSwitch, Meanwhile::Nothing,
         {{Call::Stop, ok}, {Call::Dispose, ok}}, false, 48000, notPresent},
        {"bufferSwitch: stop, dispose, create, start", Where::Switch, Meanwhile::Nothing,
         {{Call::Stop, ok}, {Call::Dispose, ok}, {Call::Create, ok}, {Call::Start, ok}}, true, 48000, notPresent},
        {"bufferSwitch: start while running", Where::Switch, Meanwhile::Nothing, {{Call::Start, notPresent}}, true,
         48000, notPresent},
        {"bufferSwitch: setSampleRate", Where::Switch, Meanwhile::Nothing,
         {{Call::SetRate, ok, 44100}, {Call::SampleRate, ok, 44100}}, true, 44100, notPresent},
        {"bufferSwitchTimeInfo: setSampleRate, then stop", Where::TimeInfoSwitch, Meanwhile::Nothing,
         {{Call::SetRate, ok, 44100}, {Call::Stop, ok}}, false, 44100, ok},
        {"bufferSwitch, a second thread changing the rate: every query", Where::Switch, Meanwhile::RateChange,
         queriesDuringChange, true, 44100, notPresent},
        {"bufferSwitchTimeInfo, a second thread changing the rate: stop", Where::TimeInfoSwitch,
         Meanwhile::RateChange, {{Call::Stop, ok}}, false, 44100, ok},
        {"bufferSwitch, a second thread changing the rate: stop and dispose", Where::Switch, Meanwhile::RateChange,
         {{Call::Stop, ok}, {Call::Dispose, notPresent}}, false, 44100, ok},
        {"bufferSwitch, a second thread changing the rate: setSampleRate", Where::Switch, Meanwhile::RateChange,
         {{Call::SetRate, notPresent, 44100}}, true, 44100, notPresent},
        {"bufferSwitch, unplugged: queries, stop, dispose", Where::Switch, Meanwhile::Unplug,
         {{Call::Channels, ok}, {Call::SampleRate, ok, 48000}, {Call::Position, ok}, {Call::Stop, ok},
          {Call::Dispose, ok}},
         false, 0, notPresent},
        {"kAsioResetRequest after an unplug: stop and dispose", Where::ResetFromStream, Meanwhile::Unplug,
         {{Call::Stop, ok}, {Call::Dispose, ok}}, false, 0, notPresent},
        {"kAsioResetRequest after an unplug: queries and stop", Where::ResetFromStream, Meanwhile::Unplug,
         {{Call::Channels, ok}, {Call::BufferSize, ok}, {Call::SampleRate, ok, 48000}, {Call::Position, ok},
          {Call::Stop, ok}},
         false, 0, notPresent},
        {"kAsioResetRequest for the panel's rate: queries, stop and dispose", Where::ResetFromPanel,
         Meanwhile::Nothing,
         {{Call::Latencies, ok}, {Call::SampleRate, ok, 48000}, {Call::Stop, ok}, {Call::Dispose, ok}}, false, 48000,
         notPresent},
        {"kAsioLatenciesChanged: latencies and sizes", Where::LatenciesChanged, Meanwhile::Nothing,
         {{Call::Latencies, ok}, {Call::BufferSize, ok}}, true, 48000, notPresent},
        {"kAsioLatenciesChanged: stop", Where::LatenciesChanged, Meanwhile::Nothing, {{Call::Stop, ok}}, false,
         48000, ok},
        {"kAsioLatenciesChanged, a second thread changing the rate: latencies, then stop", Where::LatenciesChanged,
         Meanwhile::RateChange, {{Call::Latencies, ok}, {Call::Stop, ok}}, false, 44100, ok},
        {"kAsioEngineVersion: queries", Where::EngineVersion, Meanwhile::Nothing,
         {{Call::Channels, ok}, {Call::BufferSize, ok}, {Call::SampleRate, ok, 48000}}, true, 48000, notPresent},
        {"kAsioSupportsTimeInfo: queries", Where::SupportsTimeInfo, Meanwhile::Nothing,
         {{Call::Channels, ok}, {Call::Latencies, ok}, {Call::CanRate, ok}}, true, 48000, notPresent},
    };
    for (const char* profile : {Fenlow2x2, RenderOnly}) {
        for (const CallbackRow& row : rows) {
            SCOPED_TRACE(std::string(profile) + ": " + row.Name);
            Run(row, profile);
            // A row that failed fatally may leave its device plugged in and its driver object
            // alive, so the rows after it would fail for reasons not their own.
            if (HasFatalFailure())
                return;
        }
    }
}

}  // namespace
}  // namespace asiodrivertest
