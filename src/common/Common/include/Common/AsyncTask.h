#pragma once
// Runs a function on a worker of Qt's global thread pool or on the thread of
// the Qt application object (the UI thread). An empty function is accepted
// and nothing runs. A task must not throw.
#include "Common/CommonExport.h"

#include <functional>

namespace Nerith::Common::AsyncTask {

// Runs `task` once on a worker of QThreadPool::globalInstance(); returns at once.
NR_COMMON_EXPORT void PostBackgroundTask(std::function<void()> task);

// Queues `task` to the application object's event loop and returns at once;
// from the UI thread itself it also queues. Without an application object the
// function is dropped.
NR_COMMON_EXPORT void PostMainTask(std::function<void()> task);

// Runs `task` on a pool worker and returns when it has finished. Calling it
// from a pool worker can exhaust the pool.
NR_COMMON_EXPORT void RunAndWaitBackgroundTask(std::function<void()> task);

// On the UI thread: runs `task` at once. Elsewhere: returns when the UI thread
// has run it (deadlocks when the UI thread waits for the caller). Without an
// application object the function is dropped.
NR_COMMON_EXPORT void RunAndWaitMainTask(std::function<void()> task);

}  // namespace Nerith::Common::AsyncTask
