#pragma once
// The clock of the store engine's due dates, replaceable for tests.
#include <cstdint>

namespace mapstore {

// Seconds since 1 January 1970 UTC.
using ClockFunction = int64_t (*)();

// nullptr: the system clock.
void setEngineClock(ClockFunction clock);
int64_t engineTime();
// The current time as a 32-bit due-date number (held at the largest value
// past 2106, never wrapped).
uint32_t engineNow32();
// The due date of a value written now with `lifetime` seconds: 0 for a
// lifetime of 0, the largest value when the sum does not fit in 32 bits.
uint32_t dueDateAfter(uint32_t lifetime);

}  // namespace mapstore
