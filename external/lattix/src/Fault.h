#pragma once
// Named moments where tests place a kill or a cancel (lattix::setFaultHook,
// NR_LATTIX_FAULT_AT; see Engine.h).
#include "lattix/Engine.h"

namespace lattix::detail {

// Calls the hook, then ends the process when NR_LATTIX_FAULT_AT names this
// pass of the moment.
void faultPoint(const char* name, CancelToken& cancel);
// A moment outside a task's fetches: the hook's cancel reaches no task.
void faultPoint(const char* name);

// The hook of setVerifyHook, empty when none.
VerifyHook verifyHook();

// The errno a write at `moment` fails with (setWriteFault), 0 for none.
int writeFault(const char* moment);

}  // namespace lattix::detail
