#pragma once
// Runs the Qt event loop of the current thread until a condition holds.
#include <functional>

namespace nr::test {

// Processes events until cond() is true or timeoutMs passed; returns cond().
// The limit only guards against a hang: generous, for a busy machine.
bool waitUntil(const std::function<bool()>& cond, int timeoutMs = 30000);

// Processes events for ms milliseconds.
void spinFor(int ms);

}  // namespace nr::test
