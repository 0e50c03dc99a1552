#pragma once
// Test hooks at the steps of the engine's multi-step writes (full
// write-back, clearing, restore). Without their environment variables they
// do nothing.
//   NR_KV_FAULT_STEP=N     the N-th step passed in this process ends it at
//                          once with _exit(86), as a kill would
//   NR_KV_FAULT_AT=<name>  the same at the first step of that name
//   NR_KV_PAUSE_AT=<name>  at the step of that name, "paused <name>" is
//                          printed to standard output and the process waits
//                          for a line on standard input
//   NR_KV_FAIL_GROW=1      every growth of a store file fails as on a full
//                          disk (ENOSPC) while the variable is set; read at
//                          each growth
namespace mapstore {

constexpr int kFaultExitCode = 86;

void faultPoint(const char* name);

// True (errno set to ENOSPC) when NR_KV_FAIL_GROW asks the growth of a file
// to fail.
bool growthFails();

}  // namespace mapstore
