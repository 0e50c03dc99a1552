#pragma once
// For tests of code that computes process-wide values once (function-local
// statics): the test's body runs in a process that has run nothing else.
//
//   TEST_F(Suite, Name) {
//     if (!nr::test::inOwnProcess()) return;  // the parent checked the child
//     ...
//   }
namespace nr::test {

// True when this process runs the current test alone (its filter names only
// this test, or this is the child started for it). Otherwise runs the test
// again in a child process of this program, records a failure unless the
// child passed, and returns false.
bool inOwnProcess();

}  // namespace nr::test
