// nr-version: prints the version stamped into a program or library we built,
// or writes a copy of it with another stamp.
//
//   nr-version FILE                    the product version, "a.b.c.d"
//   nr-version --file-version FILE     the file version
//   nr-version --restamp IN OUT VERSION [PRODUCT_VERSION]
//                                      copies IN to OUT (mode kept) and stamps
//                                      the copy; PRODUCT_VERSION defaults to VERSION
//   nr-version --self-check            re-stamps a copy of itself and reads it back
// Exit status: 0 done, 1 no stamp or unreadable file, 64 bad usage.
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "nrplatform/VersionStamp.h"
#include "nrtool/QtCli.h"

namespace fs = std::filesystem;
using nr::platform::StampStatus;

namespace {

// Reads the version stamp of a binary, or copies the binary and stamps the copy. main lets the Qt
// parser split options from positional arguments, allows at most one mode and hands over to show,
// restamp or selfCheck, whose results become the exit status. The stamp itself is read and written
// by the platform library; the code here validates versions, orders the file operations and words
// the errors.
const char* const kUsage =
    "usage: nr-version FILE\n"
    "       nr-version --file-version FILE\n"
    "       nr-version --restamp IN OUT VERSION [PRODUCT_VERSION]\n"
    "       nr-version --self-check\n"
    "  FILE                 print the product version stamped into FILE\n"
    "  --file-version FILE  print its file version\n"
    "  --restamp            copy IN to OUT (mode kept) and stamp the copy; a version\n"
    "                       is one to four numbers of 0..65535 joined by \".\"\n"
    "  --self-check         re-stamp a copy of itself and read it back\n"
    "  --help               this text\n"
    "Exit status: 0 done, 1 no stamp or unreadable file, 64 bad usage.\n";

// Returns the status as well as printing, so callers can end with "return usage(...)".
int usage(const std::string& why) { return nr::tool::usageError("nr-version", why, kUsage); }

// Parses one to four dotted numbers and fills the missing ones with zero: "1.2" gives 1, 2, 0, 0.
// On failure out may already hold the leading parts, so it must not be used.
bool parseVersion(const std::string& text, uint16_t out[4]) {
  int part = 0;
  unsigned long value = 0;
  bool digits = false;
  // Runs one step past the end, so the last number is stored by the same branch as one followed by
  // a dot.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + unsigned(text[i] - '0');
      digits = true;
      // Checked after each digit, so value never exceeds 655359 and cannot overflow however long
      // the text is.
      if (value > 65535) return false;
    } else if (i == text.size() || text[i] == '.') {
      // Missing digits reject "", "1..2" and "1."; a full array rejects the fifth number of
      // "1.2.3.4.5".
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
  // Reached only by a value outside the enumerators. Leaving out a default lets the compiler warn
  // when a new status has no text here.
  return "?";
}

int show(const std::string& file, bool fileVersion) {
  // Asked first because it gives the particular reason, where the stamp status could only say that
  // the file cannot be read.
  if (const std::string why = nr::tool::unreadableFile(file); !why.empty())
    return nr::tool::fail("nr-version", file + ": " + why);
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
  // Both versions are parsed before any file is touched, so a mistyped one leaves OUT as it was.
  // The message parses the first again to find out which of the two to quote.
  if (!parseVersion(version, stamp.fileVersion) || !parseVersion(product, stamp.productVersion))
    return usage("'" + (parseVersion(version, stamp.fileVersion) ? product : version) +
                 "' is not a version: one to four numbers of 0..65535 joined by \".\"");
  if (const std::string why = nr::tool::unreadableFile(in); !why.empty())
    return nr::tool::fail("nr-version", in + ": " + why);
  // The old stamp's contents are not used; reading it proves that IN has one before OUT is
  // overwritten.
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
    // Removes the copy, so a failed stamping does not leave a file with the old version under the
    // new name. A failure to remove it is not reported.
    fs::remove(out, ec);
    std::fprintf(stderr, "nr-version: %s: %s\n", out.c_str(), describe(s));
    return 1;
  }
  return 0;
}

bool selfCheck() {
  const std::string dir = std::getenv("NR_PLATFORM_ROOT");
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string copy = dir + "/copy";
  nr::platform::VersionStamp stamp;
  // The running program is its own test input, so it must carry a stamp itself. The eight numbers
  // differ, so swapped file and product versions would be noticed.
  bool ok = restamp("/proc/self/exe", copy, "1.2.3.4", "5.6.7.8") == 0 &&
            nr::platform::readVersionStamp(copy, stamp) == StampStatus::Ok;
  const uint16_t file[4] = {1, 2, 3, 4}, product[4] = {5, 6, 7, 8};
  // With ok in the loop condition, nothing is compared after a failed read and the first mismatch
  // ends the loop.
  for (int i = 0; ok && i < 4; ++i) ok = stamp.fileVersion[i] == file[i] && stamp.productVersion[i] == product[i];
  if (!ok) std::fprintf(stderr, "nr-version: self-check: a re-stamped copy does not read back\n");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  nr::tool::addHelp(parser);
  const QCommandLineOption fileVersion("file-version", "Print the file version.");
  const QCommandLineOption restampOption("restamp", "Copy and re-stamp.");
  const QCommandLineOption check("self-check", "Check the tool.");
  parser.addOptions({fileVersion, restampOption, check});
  // parse, unlike process, returns on an error instead of exiting, so the tool keeps its own
  // message and status.
  if (!parser.parse(app.arguments())) return usage(parser.errorText().toStdString());
  if (parser.isSet("help")) return nr::tool::help(kUsage);
  const QStringList args = parser.positionalArguments();
  // Counts the mode options given, since each changes what the positional arguments mean.
  const int modes = int(parser.isSet(fileVersion)) + int(parser.isSet(restampOption)) + int(parser.isSet(check));
  if (modes > 1) return usage("--file-version, --restamp and --self-check go alone");
  if (parser.isSet(check)) {
    if (!args.isEmpty()) return usage("--self-check takes no other argument");
    return nr::tool::runSelfCheck("nr-version", selfCheck);
  }
  if (parser.isSet(restampOption)) {
    if (args.size() != 3 && args.size() != 4) return usage("--restamp takes IN OUT VERSION [PRODUCT_VERSION]");
    // last() supplies the default: with three arguments it is VERSION again, with four it is
    // PRODUCT_VERSION.
    return restamp(args[0].toStdString(), args[1].toStdString(), args[2].toStdString(), args.last().toStdString());
  }
  if (args.size() != 1) return usage(args.isEmpty() ? "no FILE given" : "one FILE at a time");
  return show(args[0].toStdString(), parser.isSet(fileVersion));
}
