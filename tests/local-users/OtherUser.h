#pragma once
// Runs a program as another, unprivileged user id: root switches to it with
// setpriv (no account is needed). A test that cannot switch skips.
#include <string>
#include <vector>

namespace nr::test {

struct UserRun {
  int status = -1;      // exit status, -1 when it did not run
  std::string output;   // standard output
};

// An unused user id (no account of that number), the n-th one from 61000.
unsigned unusedUid(int n);

// Why this process cannot run programs as another user ("" when it can).
std::string cannotSwitchUser();

// Runs `args` (the program first, an absolute path) as `uid` (and group
// `uid`, no other groups) with exactly the environment `env`; uid 0 runs it
// as this user.
UserRun runAs(unsigned uid, const std::vector<std::string>& args, const std::vector<std::string>& env,
              const std::string& input = "");

// Makes every folder from `path` up to the first that others can already
// pass through, of those named "nrtest-*" (the tests' own), passable (o+x)
// so that another user reaches what the test opens to it.
void makePassable(const std::string& path);

}  // namespace nr::test
