#pragma once
// A fuzz target: one function that takes any bytes and must neither crash,
// hang, leak nor break the checks it makes on what the code under it did.
// NR_FUZZ_TARGET(name) defines it and registers it under its name; the
// replay program (fuzz_replay) runs it over a corpus, and each libFuzzer
// program (fuzz_<name>) hands it libFuzzer's inputs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nr::fuzz {

using TargetFn = void (*)(const uint8_t* data, size_t size);

bool registerTarget(const char* name, TargetFn fn);
// Null when no target of that name is linked in.
TargetFn findTarget(const std::string& name);
std::vector<std::string> targetNames();

// Prints the failed check and what it was given, then aborts: the replay
// fails and libFuzzer keeps the input as a crash.
[[noreturn]] void checkFailed(const char* file, int line, const char* expr, const std::string& detail);

// A folder of this process's own below $TMPDIR, made on the first call and
// removed at exit, and the machine state that points into it:
// NR_PLATFORM_ROOT, HOME, XDG_* and TMPDIR. The replay and libFuzzer
// programs set it up before the first input.
const std::string& scratch();
// Also caps the size of every file the process writes at kLargestFileWritten.
void setUpProcess();
constexpr unsigned long long kLargestFileWritten = 64ull << 20;

// A fresh, empty folder below scratch() for one input (the one before is
// removed first).
std::string freshFolder(const std::string& name);
bool writeFile(const std::string& path, std::string_view bytes);
std::string readFile(const std::string& path);
// Size of a file, -1 when it is not there.
long long fileSize(const std::string& path);

// The input cut at each "\n--8<--\n" into at most `count` parts (the last
// one takes the rest, marks and all); missing parts are empty.
std::vector<std::string_view> splitParts(const uint8_t* data, size_t size, size_t count);
constexpr std::string_view kPartMark = "\n--8<--\n";

// Reads the input as a stream of small numbers and the rest as bytes.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(byte()) << (8 * i);
    return v;
  }
  std::string_view rest() {
    std::string_view r(reinterpret_cast<const char*>(data_) + at_, at_ < size_ ? size_ - at_ : 0);
    at_ = size_;
    return r;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace nr::fuzz

#define NR_FUZZ_CHECK(cond, detail)                                                   \
  do {                                                                               \
    if (!(cond)) ::nr::fuzz::checkFailed(__FILE__, __LINE__, #cond, (detail));       \
  } while (0)

#define NR_FUZZ_TARGET(name)                                                                  \
  static void nrFuzzTarget_##name(const uint8_t* data, size_t size);                          \
  [[maybe_unused]] static const bool nrFuzzRegistered_##name =                                \
      ::nr::fuzz::registerTarget(#name, &nrFuzzTarget_##name);                                \
  static void nrFuzzTarget_##name(const uint8_t* data, size_t size)
