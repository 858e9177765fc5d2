// The delayed work queue: cfg.WorkerThreads machine threads that run queued
// work at PASSIVE_LEVEL in the system process, in queue order. Each item must
// return at PASSIVE_LEVEL with no spin lock held and no critical region open
// (bug checks otherwise). The I/O manager's work items and ExQueueWorkItem
// are built on it.
#pragma once

#include <functional>

namespace machine {

// Any IRQL, any thread of a running machine.
void QueueWork(std::function<void()> work);

}  // namespace machine
