#pragma once
// Stand-in for COM initialisation: a per-thread apartment counter with the
// results of CoInitializeEx / CoUninitialize.
#include "nrplatform/ProcessState.h"

#include <cstdint>

namespace nr::platform {

constexpr int32_t kS_OK = 0;
constexpr int32_t kS_FALSE = 1;
constexpr int32_t kRPC_E_CHANGED_MODE = static_cast<int32_t>(0x80010106u);

// S_OK for the first initialisation of this thread, S_FALSE when it is
// already in the same apartment model, RPC_E_CHANGED_MODE when it is in the
// other one. Every success must be matched by one comUninitialize().
NR_PLATFORM_PROCESS_STATE int32_t comInitialize(bool multithreaded);
NR_PLATFORM_PROCESS_STATE void comUninitialize();
// Successful initialisations not yet undone on this thread.
NR_PLATFORM_PROCESS_STATE int comInitCount();

}  // namespace nr::platform
