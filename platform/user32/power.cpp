// The machine's sleep as programs see it: WM_POWERBROADCAST to every
// top-level window, and the device power states around it.
#include <vector>

#include "io/iomgr.h"
#include "machine/machine.h"
#include "pnp/pnpmgr.h"
#include "user32/wminternal.h"

namespace user32 {
namespace {

constexpr int PowerOrder = machine::ServicesOrder + 56;

// A delayed return to D0 runs on a worker; the machine's shutdown cancels
// it and waits for it, so it never reaches the PnP manager after it ended.
struct PowerUp {
    KEVENT Cancel;      // notification
    KEVENT Idle;        // notification: set while no power-up is pending
};

PowerUp& U()
{
    static PowerUp* p = new PowerUp;
    return *p;
}

void Boot(machine::Machine&)
{
    KeInitializeEvent(&U().Cancel, NotificationEvent, FALSE);
    KeInitializeEvent(&U().Idle, NotificationEvent, TRUE);
}

void Stop(machine::Machine&)
{
    KeSetEvent(&U().Cancel, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&U().Idle, Executive, KernelMode, FALSE, nullptr);
}

const bool Registered = (machine::RegisterSubsystem(PowerOrder, Boot, Stop), true);

void SetDevicePower(DEVICE_POWER_STATE state)
{
    for (pnp::DeviceNode* node : pnp::DeviceNodes()) {
        if (pnp::State(node) != pnp::NodeState::Started)
            continue;
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pnp::Pdo(node));
        POWER_STATE power;
        power.DeviceState = state;
        io::SendSynchronous(
            top, IRP_MJ_POWER, IRP_MN_SET_POWER,
            [&](PIO_STACK_LOCATION stack) {
                stack->Parameters.Power.Type = DevicePowerState;
                stack->Parameters.Power.State = power;
            },
            STATUS_SUCCESS);
        ObDereferenceObject(top);
    }
}

}  // namespace

size_t BroadcastPower(WPARAM event, DWORD timeoutMs)
{
    std::vector<HWND> windows;
    {
        Guard g(S().Lock);
        windows = TopLevelWindowsLocked();
    }
    size_t replied = 0;
    for (HWND h : windows) {
        if (!IsWindow(h))
            continue;
        {
            Guard g(S().Lock);
            ++S().Count.PowerBroadcasts;
        }
        DWORD_PTR result = 0;
        if (SendMessageTimeoutW(h, WM_POWERBROADCAST, event, 0, SMTO_NORMAL, timeoutMs, &result))
            ++replied;
    }
    return replied;
}

void SuspendMachine()
{
    BroadcastPower(PBT_APMSUSPEND);
    SetDevicePower(PowerDeviceD3);
    Guard g(S().Lock);
    S().Suspended = true;
}

void ResumeMachine(DWORD devicePowerDelayMs)
{
    if (devicePowerDelayMs == 0) {
        SetDevicePower(PowerDeviceD0);
    } else {
        KeClearEvent(&U().Idle);
        machine::QueueWork([devicePowerDelayMs] {
            LARGE_INTEGER delay;
            delay.QuadPart = -LONGLONG(devicePowerDelayMs) * 10000;
            if (KeWaitForSingleObject(&U().Cancel, Executive, KernelMode, FALSE, &delay) == STATUS_TIMEOUT)
                SetDevicePower(PowerDeviceD0);
            KeSetEvent(&U().Idle, IO_NO_INCREMENT, FALSE);
        });
    }
    {
        Guard g(S().Lock);
        S().Suspended = false;
    }
    BroadcastPower(PBT_APMRESUMEAUTOMATIC);
    BroadcastPower(PBT_APMRESUMESUSPEND);
}

bool MachineSuspended()
{
    Guard g(S().Lock);
    return S().Suspended;
}

}  // namespace user32
