// nr-version: prints the version stamped into a program or library we built,
// or writes a copy of it with another stamp.
//
//   nr-version FILE                    the product version, "a.b.c.d"
//   nr-version --file-version FILE     the file version
//   nr-version --restamp IN OUT VERSION [PRODUCT_VERSION]
//                                      copies IN to OUT (mode kept) and stamps
//                                      the copy; PRODUCT_VERSION defaults to VERSION
//   nr-version --self-check            re-stamps a copy of itself and reads it back
// Exit status: 0 done, 1 no stamp or unreadable file, 2 bad usage.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "nrplatform/VersionStamp.h"

namespace fs = std::filesystem;
using nr::platform::StampStatus;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: nr-version FILE\n"
               "       nr-version --file-version FILE\n"
               "       nr-version --restamp IN OUT VERSION [PRODUCT_VERSION]\n"
               "       nr-version --self-check\n");
  return 2;
}

bool parseVersion(const std::string& text, uint16_t out[4]) {
  int part = 0;
  unsigned long value = 0;
  bool digits = false;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + unsigned(text[i] - '0');
      digits = true;
      if (value > 65535) return false;
    } else if (i == text.size() || text[i] == '.') {
      if (!digits || part == 4) return false;
      out[part++] = uint16_t(value);
      value = 0;
      digits = false;
    } else {
      return false;
    }
  }
  for (; part < 4; ++part) out[part] = 0;
  return true;
}

const char* describe(StampStatus s) {
  switch (s) {
    case StampStatus::Ok: return "ok";
    case StampStatus::Unreadable: return "cannot read the file";
    case StampStatus::NoStamp: return "the file has no version stamp";
    case StampStatus::Malformed: return "the version stamp is malformed";
  }
  return "?";
}

int show(const std::string& file, bool fileVersion) {
  nr::platform::VersionStamp stamp;
  StampStatus s = nr::platform::readVersionStamp(file, stamp);
  if (s != StampStatus::Ok) {
    std::fprintf(stderr, "nr-version: %s: %s\n", file.c_str(), describe(s));
    return 1;
  }
  const uint16_t* v = fileVersion ? stamp.fileVersion : stamp.productVersion;
  std::printf("%u.%u.%u.%u\n", v[0], v[1], v[2], v[3]);
  return 0;
}

int restamp(const std::string& in, const std::string& out, const std::string& version, const std::string& product) {
  nr::platform::VersionStamp stamp;
  if (!parseVersion(version, stamp.fileVersion) || !parseVersion(product, stamp.productVersion)) {
    std::fprintf(stderr, "nr-version: a version is one to four numbers of 0..65535 joined by \".\"\n");
    return 2;
  }
  nr::platform::VersionStamp old;
  StampStatus s = nr::platform::readVersionStamp(in, old);
  if (s != StampStatus::Ok) {
    std::fprintf(stderr, "nr-version: %s: %s\n", in.c_str(), describe(s));
    return 1;
  }
  std::error_code ec;
  fs::copy_file(in, out, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::fprintf(stderr, "nr-version: cannot copy to %s: %s\n", out.c_str(), ec.message().c_str());
    return 1;
  }
  s = nr::platform::writeVersionStamp(out, stamp);
  if (s != StampStatus::Ok) {
    fs::remove(out, ec);
    std::fprintf(stderr, "nr-version: %s: %s\n", out.c_str(), describe(s));
    return 1;
  }
  return 0;
}

int selfCheck() {
  std::string base = (fs::temp_directory_path() / "nr-version-XXXXXX").string();
  if (mkdtemp(base.data()) == nullptr) {
    std::fprintf(stderr, "nr-version: self-check failed: no temporary folder\n");
    return 1;
  }
  const std::string copy = base + "/copy";
  nr::platform::VersionStamp stamp;
  bool ok = restamp("/proc/self/exe", copy, "1.2.3.4", "5.6.7.8") == 0 &&
            nr::platform::readVersionStamp(copy, stamp) == StampStatus::Ok;
  const uint16_t file[4] = {1, 2, 3, 4}, product[4] = {5, 6, 7, 8};
  for (int i = 0; ok && i < 4; ++i) ok = stamp.fileVersion[i] == file[i] && stamp.productVersion[i] == product[i];
  std::error_code ec;
  fs::remove_all(base, ec);
  std::printf("nr-version: self-check %s\n", ok ? "passed" : "FAILED: a re-stamped copy does not read back");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string first = argc > 1 ? argv[1] : "";
  if (argc == 2 && first.rfind("--", 0) != 0) return show(first, false);
  if (argc == 3 && first == "--file-version") return show(argv[2], true);
  if (argc == 2 && first == "--self-check") return selfCheck();
  if ((argc == 5 || argc == 6) && first == "--restamp") return restamp(argv[2], argv[3], argv[4], argv[argc == 6 ? 5 : 4]);
  return usage();
}
