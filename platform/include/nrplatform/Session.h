#pragma once
// Stand-in for the Windows session of a process (ProcessIdToSessionId).
#include <cstdint>

namespace nr::platform {

// The id of the running process.
uint32_t currentProcessId();

// The session of a live process: 1, the one interactive session of this
// machine, unless <root>/session/id overrides it (a decimal number, or any
// other text to make the query fail). False, with `sessionId` unchanged,
// when the process does not exist or the override is not a number.
bool sessionIdOf(uint32_t processId, uint32_t& sessionId);

}  // namespace nr::platform
