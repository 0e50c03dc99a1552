// The chunk engine's manifest reader (lattix/Readers.h): a manifest taken
// names files below the install folder only, none in the engine's own
// folders, each with its size, MD5 and chunks, and reads the same each time.
#include <sstream>
#include <string>

#include "FuzzTarget.h"
#include "lattix/Readers.h"

namespace nr::fuzz::chunk_manifest_target {

bool plainBelow(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  std::istringstream parts(name);
  std::string part;
  size_t count = 0;
  while (std::getline(parts, part, '/')) {
    if (part.empty() || part == "." || part == "..") return false;
    ++count;
  }
  return count > 0 && name.back() != '/';
}

}  // namespace nr::fuzz::chunk_manifest_target

NR_FUZZ_TARGET(chunk_manifest) {
  using namespace nr::fuzz::chunk_manifest_target;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const lattix::ReadResult read = lattix::readManifest(text);
  NR_FUZZ_CHECK(read.taken || !read.why.empty(), "a manifest refused without its reason");
  const lattix::ReadResult again = lattix::readManifest(text);
  NR_FUZZ_CHECK(again.taken == read.taken && again.written == read.written, "a manifest reads otherwise the second time");
  if (!read.taken) return;
  std::istringstream lines(read.written);
  std::string line;
  while (std::getline(lines, line)) {
    // "<path> <size> <md5> <chunks>": the path may hold blanks.
    size_t end = line.size();
    for (int field = 0; field < 3; ++field) {
      const size_t blank = end == 0 ? std::string::npos : line.rfind(' ', end - 1);
      NR_FUZZ_CHECK(blank != std::string::npos, "a file line without its fields: " + line);
      end = blank;
    }
    const std::string path = line.substr(0, end);
    NR_FUZZ_CHECK(plainBelow(path), "a manifest file outside the install folder: " + path);
    NR_FUZZ_CHECK(path != "chunk" && path != "staging" && path.rfind("chunk/", 0) != 0 && path.rfind("staging/", 0) != 0,
                  "a manifest file in the engine's own folders: " + path);
  }
}
