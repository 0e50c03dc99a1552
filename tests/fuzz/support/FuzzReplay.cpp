// fuzz_replay <target> <file or folder>...: runs the target over each file
// (the files of a folder in name order), as libFuzzer would hand them over.
// fuzz_replay --list names the targets linked in.
#include "FuzzTarget.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Exits with 64 for bad usage, an unknown target or a path that is neither file nor folder, 1 when
// no input was found and 0 after the last input. A failed check never returns here, since
// checkFailed aborts.
int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--list") {
    for (const std::string& name : nr::fuzz::targetNames()) std::printf("%s\n", name.c_str());
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: fuzz_replay <target> <file or folder>...\n       fuzz_replay --list\n");
    return 64;
  }
  const nr::fuzz::TargetFn target = nr::fuzz::findTarget(argv[1]);
  if (!target) {
    std::fprintf(stderr, "fuzz_replay: no target '%s' (--list names them)\n", argv[1]);
    return 64;
  }
  std::vector<fs::path> inputs;
  for (int i = 2; i < argc; ++i) {
    const fs::path at(argv[i]);
    if (fs::is_directory(at)) {
      std::vector<fs::path> files;
      for (const auto& e : fs::recursive_directory_iterator(at))
        if (e.is_regular_file()) files.push_back(e.path());
      // The directory iterator promises no order, so each folder's files are sorted by themselves;
      // the arguments keep the order they were given in.
      std::sort(files.begin(), files.end());
      inputs.insert(inputs.end(), files.begin(), files.end());
    } else if (fs::is_regular_file(at)) {
      inputs.push_back(at);
    } else {
      std::fprintf(stderr, "fuzz_replay: no file or folder '%s'\n", argv[i]);
      return 64;
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "fuzz_replay: no inputs\n");
    return 1;
  }
  // This changes the environment but not the working directory, so relative input paths still
  // open.
  nr::fuzz::setUpProcess();
  for (const fs::path& input : inputs) {
    std::printf("%s\n", input.c_str());
    // Flushed before the target runs: when it aborts, the last name printed is the input that did
    // it.
    std::fflush(stdout);
    const std::string bytes = nr::fuzz::readFile(input);
    target(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("fuzz_replay: %s: %zu inputs passed\n", argv[1], inputs.size());
  return 0;
}
