// Power suspend and resume, on the window thread. A suspend while streaming
// stops the device stream but keeps the host's buffers, and keeps calling
// the host's buffer switch from a timer so that the host does not see its
// driver stall; a resume waits for the device's power (ten checks, 100 ms
// apart) and restarts the stream where it left off, or asks the host to
// reset.
#include <cstdint>

#include "itfasiodriver.h"
#include "trace.h"

namespace {

constexpr UINT_PTR ResumeRetryTimer = 1;
constexpr UINT_PTR KeepAliveTimer = 2;
constexpr UINT ResumeRetryMs = 100;
constexpr DWORD ResumeChecks = 10;
constexpr uint64_t MsPerSecond = 1000;

}  // namespace

void CItfAsioDriver::OnPowerSuspend()
{
    HWND w = window.load();
    if (resumeRetries != 0)
        KillTimer(w, ResumeRetryTimer);
    EngineScope scope(this);
    resumeRetries = 0;
    if (state.load() != DriverRunning)
        return;
    StopStreamingTo(DriverSuspended);
    TraceAsio(TRACE_LEVEL_INFORMATION, "suspended at sample %.0f", samplePosition.load());
    if (currentRate != 0 && hostBufferSamples != 0) {
        // One host period, rounded up.
        uint64_t interval = (uint64_t(hostBufferSamples) * MsPerSecond + currentRate - 1) / currentRate;
        if (SetTimer(w, KeepAliveTimer, UINT(interval), nullptr) == 0)
            TraceAsio(TRACE_LEVEL_ERROR, "keep-alive timer not set (error %u)", GetLastError());
    }
}

void CItfAsioDriver::OnPowerResume()
{
    HWND w = window.load();
    EngineScope scope(this);
    if (state.load() != DriverSuspended) {
        KillTimer(w, KeepAliveTimer);
        KillTimer(w, ResumeRetryTimer);
        resumeRetries = 0;
        return;
    }
    if (resumeRetries != 0)
        KillTimer(w, ResumeRetryTimer);
    // A stop the host asked for since the stream started (one that met the
    // suspend on its way, or one made from the keep-alive switch) is
    // finished here instead of being undone.
    if (hostStops.load() != stopsAtStart.load()) {
        KillTimer(w, KeepAliveTimer);
        state.store(DriverPrepared);
        resumeRetries = 0;
        return;
    }
    BOOL on = FALSE;
    if (!deviceSet.IsPowered(&on)) {
        KillTimer(w, KeepAliveTimer);
        QueueReset(ResetRebuild);
        resumeRetries = 0;
    } else if (on) {
        KillTimer(w, KeepAliveTimer);
        ASIOError result = StartStreaming(FALSE);
        TraceAsio(TRACE_LEVEL_INFORMATION, "resume after %u checks: %s", resumeRetries + 1, AsioErrorName(result));
        if (result != ASE_OK)
            QueueReset(ResetRebuild);
        resumeRetries = 0;
    } else if (++resumeRetries == ResumeChecks) {
        TraceAsio(TRACE_LEVEL_ERROR, "device not powered after %u checks", ResumeChecks);
        KillTimer(w, KeepAliveTimer);
        QueueReset(ResetRebuild);
        resumeRetries = 0;
    } else {
        SetTimer(w, ResumeRetryTimer, ResumeRetryMs, nullptr);
    }
}

// Under engineSection, so that a stop cannot free the host's buffers while
// the host is inside this switch, and a timer left from an earlier suspend
// cannot call the host beside a streaming thread.
void CItfAsioDriver::OnKeepAliveTimer()
{
    EngineScope scope(this);
    if (state.load() != DriverSuspended) {
        KillTimer(window.load(), KeepAliveTimer);
        return;
    }
    ProcessPeriod(TRUE);
}
