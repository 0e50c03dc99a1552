// nr-kvtool: read and write key-value stores from the shell.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Core/MapStore.h"
#include "nrtool/Cli.h"

using mapstore::ByteBuffer;
using mapstore::MapStore;

namespace {

const char* const kUsage =
    "usage: nr-kvtool --root <folder> [--key-file <file>] <command> ...\n"
    "  set <store> <key> <type> <value>  write a value; <type> is bool, int32, uint32,\n"
    "                                    int64, uint64, float, double, string or bytes\n"
    "                                    (bytes as hex digits)\n"
    "  get <store> <key> <type>          print a value read as <type>\n"
    "  remove <store> <key>              delete a key\n"
    "  list <store>                      the keys, one a line, sorted\n"
    "  backup <store> <folder>           copy a store (both files) into a folder\n"
    "  backup-all <folder>               copy every store of the root folder\n"
    "  restore <store> <folder>          copy a store from a folder into the root\n"
    "  restore-all <folder>              copy every store of a folder into the root\n"
    "  --self-check                      check the tool in a temporary folder\n"
    "  --help                            this text\n"
    "<folder> of --root is the folder the stores live in; --key-file names a file\n"
    "whose first line is the store's cipher key (no key: unenciphered). Stores are\n"
    "opened for sharing with running programs; get, list and backup never create\n"
    "a store or folder.\n"
    "Exit status: 0 done, 2 not found, 1 other failure, 64 bad usage.\n";

int usage(const std::string& why) {
  if (!why.empty()) std::cerr << "nr-kvtool: " << why << "\n";
  std::cerr << kUsage;
  return 64;
}

int fail(const std::string& what) {
  std::cerr << "nr-kvtool: " << what << "\n";
  return 1;
}

// Log callback handed to the engine by run and selfCheck. It writes to stderr so that stdout
// carries nothing but the values, keys and counts a script wants to read.
void quietLog(int level, const char*, int, const char* function, const char* message) {
  if (level >= mapstore::kLogWarning) std::cerr << "nr-kvtool: " << function << ": " << message << "\n";
}

// Base 0 lets the prefix choose the base: 0x10 is 16 and 010 is 8. errno is cleared first because
// strtoll sets it on overflow but never resets it, and *end catches trailing text such as "12x".
// On failure out keeps its old value.
bool parseSigned(const std::string& text, int64_t min, int64_t max, int64_t& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno || *end || v < min || v > max) return false;
  out = v;
  return true;
}

// A leading sign is refused up front because strtoull accepts "-1" and returns it wrapped round as
// 18446744073709551615, which the test against max would let through for uint64.
bool parseUnsigned(const std::string& text, uint64_t max, uint64_t& out) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno || *end || v > max) return false;
  out = v;
  return true;
}

// Unlike the integer parsers, this writes out even when it returns false, so callers must look at
// the result first. A number too large for a double, such as 1e999, sets errno and is refused.
bool parseDouble(const std::string& text, double& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return !errno && !*end;
}

// Spaces, commas and colons are dropped before pairing, so "00:ff 10" gives three bytes. An odd
// number of digits is refused, an empty text gives zero bytes and succeeds, and a bad digit
// further on leaves out partly filled.
bool parseHex(const std::string& text, std::string& out) {
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != ',' && c != ':') digits += c;
  if (digits.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    const std::string pair = digits.substr(i, 2);
    char* end = nullptr;
    const unsigned long b = std::strtoul(pair.c_str(), &end, 16);
    // The end pointer alone is not enough: strtoul also takes a sign, so "+f" would pass as 15.
    // The uint8_t casts matter because isxdigit is undefined for negative char values.
    if (*end || !std::isxdigit(uint8_t(pair[0])) || !std::isxdigit(uint8_t(pair[1]))) return false;
    out.push_back(char(b));
  }
  return true;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Going through unsigned char keeps the table index in 0 to 15; a signed char such as 0xff would
  // shift to a negative one.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string number(double v) {
  std::ostringstream s;
  // Seventeen significant digits are enough for a double to read back as the same value. The price
  // is that 0.1 prints as 0.10000000000000001, while 1.5 stays 1.5.
  s.precision(17);
  s << v;
  return s.str();
}

// Writes `value` as `type`; `why` tells what was wrong with it.
bool setTyped(MapStore* store, const std::string& key, const std::string& type, const std::string& value,
              std::string& why) {
  int64_t s = 0;
  uint64_t u = 0;
  double d = 0;
  if (type == "bool") {
    // The comma operator sets the message and then yields false, so one return does both. The same
    // form is used for each refusal below.
    if (value != "true" && value != "false" && value != "1" && value != "0") return why = "expected true or false", false;
    // The message has to begin with "write": run looks at that prefix to tell a failed write
    // (status 1) from a bad value or type (status 64). Messages about bad input must therefore not
    // start with that word.
    return store->setBool(value == "true" || value == "1", key) || (why = "write refused", false);
  }
  if (type == "int32") {
    // The range test comes before the cast below, so a value such as 4294967296 is refused instead
    // of being cut down to 32 bits.
    if (!parseSigned(value, INT32_MIN, INT32_MAX, s)) return why = "expected a 32-bit signed number", false;
    return store->setInt32(int32_t(s), key) || (why = "write refused", false);
  }
  if (type == "uint32") {
    if (!parseUnsigned(value, UINT32_MAX, u)) return why = "expected a 32-bit unsigned number", false;
    return store->setUInt32(uint32_t(u), key) || (why = "write refused", false);
  }
  if (type == "int64") {
    if (!parseSigned(value, INT64_MIN, INT64_MAX, s)) return why = "expected a 64-bit signed number", false;
    return store->setInt64(s, key) || (why = "write refused", false);
  }
  if (type == "uint64") {
    if (!parseUnsigned(value, UINT64_MAX, u)) return why = "expected a 64-bit unsigned number", false;
    return store->setUInt64(u, key) || (why = "write refused", false);
  }
  if (type == "float" || type == "double") {
    if (!parseDouble(value, d)) return why = "expected a number", false;
    const bool ok = type == "float" ? store->setFloat(float(d), key) : store->setDouble(d, key);
    return ok || (why = "write refused", false);
  }
  if (type == "string") return store->setString(value, key) || (why = "write refused", false);
  if (type == "bytes") {
    std::string bytes;
    if (!parseHex(value, bytes)) return why = "expected hex bytes", false;
    // Bytes go through the same call as strings, and getTyped reads both with getString. The type
    // only selects the text form: 6869 written as bytes reads back as "hi" when asked for as a
    // string.
    return store->setString(bytes, key) || (why = "write refused", false);
  }
  return why = "unknown type '" + type + "'", false;
}

// The value read as `type`; false when absent or not readable as it.
bool getTyped(MapStore* store, const std::string& key, const std::string& type, std::string& out,
              bool& knownType) {
  // There are two separate answers here: knownType says whether the type name was understood, and
  // the return value says whether a value was found. For the numbers and bool, out is filled in
  // either case, so a missing int32 leaves "0" there and callers must check the result before
  // using it.
  knownType = true;
  bool has = false;
  if (type == "bool") {
    out = store->getBool(key, false, &has) ? "true" : "false";
  } else if (type == "int32") {
    out = std::to_string(store->getInt32(key, 0, &has));
  } else if (type == "uint32") {
    out = std::to_string(store->getUInt32(key, 0, &has));
  } else if (type == "int64") {
    out = std::to_string(store->getInt64(key, 0, &has));
  } else if (type == "uint64") {
    out = std::to_string(store->getUInt64(key, 0, &has));
  } else if (type == "float") {
    // Widening to double shows what the float really holds: a stored 0.1 prints as
    // 0.10000000149011612.
    out = number(double(store->getFloat(key, 0, &has)));
  } else if (type == "double") {
    out = number(store->getDouble(key, 0, &has));
  } else if (type == "string" || type == "bytes") {
    std::string value;
    has = store->getString(key, value);
    out = type == "bytes" ? hex(value) : value;
  } else {
    knownType = false;
  }
  return has;
}

// Filled by main and read by run. args starts with the command word itself, so args[0] is the
// command and args[1] its store or folder; an empty cryptKey means no key.
struct Options {
  std::string root;
  std::string cryptKey;
  std::vector<std::string> args;
};

bool readKeyFile(const std::string& path, std::string& key) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  // Only the first line counts. An empty file still returns true with an empty key, which run
  // treats the same as no --key-file.
  std::getline(file, key);
  // getline removes just the newline, so a file with CRLF line ends would otherwise leave a
  // carriage return in the key and change it.
  if (!key.empty() && key.back() == '\r') key.pop_back();
  return true;
}

bool storeExists(const std::string& root, const std::string& id) {
  std::error_code ec;
  // The root is passed in explicitly because run asks this before it starts the engine. With the
  // error_code form a path that cannot be examined counts as missing instead of throwing.
  return std::filesystem::exists(MapStore::dataPathForId(id, &root), ec);
}

int run(const Options& o) {
  const std::vector<std::string>& a = o.args;
  if (a.empty()) return usage("no command");
  if (o.root.empty()) return usage("--root is missing");
  const std::string& cmd = a[0];
  // Commands on an existing store find a missing one before the engine
  // would make it (and its root folder).
  const bool needsStore = cmd == "get" || cmd == "list" || cmd == "remove" || cmd == "backup";
  // A missing or empty store id is let through on purpose: the argument checks further down then
  // report it as bad usage (64) instead of not found (2).
  if (needsStore && a.size() > 1 && !a[1].empty() && !storeExists(o.root, a[1])) {
    std::cerr << "nr-kvtool: no store '" << a[1] << "' in " << o.root << "\n";
    return 2;
  }
  if (cmd == "backup-all" && !std::filesystem::is_directory(o.root)) {
    std::cerr << "nr-kvtool: no folder " << o.root << "\n";
    return 2;
  }
  // The backup and restore calls below are given no root of their own, so the engine must be
  // started with it before any of them.
  MapStore::initEngine(o.root, mapstore::kLogWarning, quietLog);
  // Shuts the engine down on every return below, after the last use of a store. It is declared
  // after initEngine so that the early returns above, where the engine was not started, do not
  // reach it.
  struct Done {
    ~Done() { MapStore::shutdownAll(); }
  } done;
  const std::string* key = o.cryptKey.empty() ? nullptr : &o.cryptKey;
  // The key is passed by pointer, with null for no key; it points into o, which outlives every
  // call here. Sharing mode is used because other programs may have the same store open.
  auto open = [&](const std::string& id) { return MapStore::openStore(id, mapstore::kMultiProcess, key); };

  if (cmd == "set" || cmd == "get" || cmd == "remove" || cmd == "list") {
    // The counts include the command word: set, store, key, type and value make 5.
    const size_t wanted = cmd == "set" ? 5 : cmd == "get" ? 4 : cmd == "remove" ? 3 : 2;
    if (a.size() != wanted) return usage("wrong number of arguments for " + cmd);
    if (a[1].empty()) return usage("empty store id");
    MapStore* store = open(a[1]);
    if (!store) return fail("cannot open store '" + a[1] + "'");
    if (cmd == "set") {
      std::string why;
      if (a[2].empty()) return usage("empty key");
      if (!setTyped(store, a[2], a[3], a[4], why)) return why.rfind("write", 0) == 0 ? fail(why) : usage(why);
      return 0;
    }
    if (cmd == "get") {
      std::string out;
      bool known = true;
      const bool has = getTyped(store, a[2], a[3], out, known);
      // Must come before the test of has: an unknown type also returns false and would otherwise
      // be reported as a missing value with status 2.
      if (!known) return usage("unknown type '" + a[3] + "'");
      if (!has) {
        std::cerr << "nr-kvtool: no " << a[3] << " value for '" << a[2] << "'\n";
        return 2;
      }
      std::cout << out << "\n";
      return 0;
    }
    if (cmd == "remove") {
      // Asking first separates the two outcomes: an absent key gives 2, while a removal that fails
      // gives 1.
      if (!store->hasKey(a[2])) {
        std::cerr << "nr-kvtool: no key '" << a[2] << "'\n";
        return 2;
      }
      return store->removeKey(a[2]) ? 0 : fail("write failed for '" + a[2] + "'");
    }
    std::vector<std::string> keys = store->listKeys();
    std::sort(keys.begin(), keys.end());
    for (const std::string& k : keys) std::cout << k << "\n";
    return 0;
  }
  if (cmd == "backup" || cmd == "restore") {
    if (a.size() != 3) return usage("wrong number of arguments for " + cmd);
    if (a[1].empty() || a[2].empty()) return usage("empty argument");
    // Both work by store id without opening the store here, and the cipher key is not handed to
    // them, so --key-file makes no difference to these commands.
    const bool ok = cmd == "backup" ? MapStore::backupStore(a[1], a[2]) : MapStore::restoreStore(a[1], a[2]);
    return ok ? 0 : fail(cmd + " of '" + a[1] + "' failed");
  }
  if (cmd == "backup-all" || cmd == "restore-all") {
    if (a.size() != 2 || a[1].empty()) return usage("wrong arguments for " + cmd);
    const size_t n = cmd == "backup-all" ? MapStore::backupFolder(a[1]) : MapStore::restoreFolder(a[1]);
    std::cout << n << " stores copied\n";
    return 0;
  }
  return usage("unknown command '" + cmd + "'");
}

bool selfCheck() {
  // NR_PLATFORM_ROOT must be set before this runs; the stores and copies made below go under the
  // folder it names.
  const std::string dir = std::getenv("NR_PLATFORM_ROOT");
  std::string failure;
  auto check = [&](bool ok, const char* what) {
    if (!ok && failure.empty()) failure = what;
  };
  // Reading a store that is not there makes nothing.
  check(run({dir + "/root", "", {"get", "check.dat", "k", "int32"}}) == 2 &&
            run({dir + "/root", "", {"list", "check.dat"}}) == 2 && !std::filesystem::exists(dir + "/root"),
        "read a missing store without making it");
  {
    // The two calls of run above returned 2 before reaching initEngine, so the engine is first
    // started here, and the shutdownAll at the end of this block pairs with it.
    MapStore::initEngine(dir + "/root", mapstore::kLogError, quietLog);
    MapStore* store = MapStore::openStore("check.dat", mapstore::kMultiProcess);
    check(store != nullptr, "open a store");
    if (store) {
      // The values sit where a wrong width or form would show: the largest uint32 and uint64, an
      // int64 that does not fit in 32 bits, a string with a two-byte UTF-8 character, and bytes
      // that begin with zero.
      const struct {
        const char* type;
        const char* in;
        const char* out;
      } cases[] = {{"bool", "true", "true"},         {"int32", "-5", "-5"},
                   {"uint32", "4294967295", "4294967295"}, {"int64", "-9000000000", "-9000000000"},
                   {"uint64", "18446744073709551615", "18446744073709551615"},
                   {"float", "1.5", "1.5"},          {"double", "0.25", "0.25"},
                   {"string", "h\xC3\xA9llo", "h\xC3\xA9llo"}, {"bytes", "00ff10", "00ff10"}};
      for (const auto& c : cases) {
        std::string why;
        std::string out;
        bool known = false;
        const std::string key = std::string("k-") + c.type;
        check(setTyped(store, key, c.type, c.in, why), "write a value");
        check(getTyped(store, key, c.type, out, known) && out == c.out, "read a value back");
      }
      std::string why;
      check(!setTyped(store, "bad", "int32", "4294967296", why), "refuse an out-of-range number");
      check(!setTyped(store, "bad", "bytes", "0g", why), "refuse bad hex");
      // Nine cases wrote nine keys, from k-bool to k-bytes. The two refused writes to "bad" must
      // not have added a tenth.
      check(store->listKeys().size() == 9, "list the keys");
      check(MapStore::backupStore("check.dat", dir + "/copy"), "back a store up");
      // Written after the backup, so the restore has to make it disappear. The checks that follow
      // use the pointer opened earlier, which must show the restored content without being opened
      // again.
      store->setInt32(1, "later");
      check(MapStore::restoreStore("check.dat", dir + "/copy"), "restore a store");
      check(!store->hasKey("later") && store->getInt32("k-int32") == -5, "read the restored store");
      check(MapStore::backupFolder(dir + "/all") == 1, "back a folder up");
    }
    MapStore::shutdownAll();
  }
  if (!failure.empty()) std::cerr << "nr-kvtool: self-check failed: " << failure << "\n";
  return failure.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return usage("no command");
  if (a[0] == "--self-check") {
    if (a.size() != 1) return usage("--self-check takes no other argument");
    return nr::tool::runSelfCheck("nr-kvtool", selfCheck);
  }
  if (a[0] == "--help" || a[0] == "-h") return nr::tool::help(kUsage);
  size_t i = 0;
  // Options are read only up to the first word without a leading "--", so later words stay data
  // even if they look like options. In "--root /tmp/s set a k int32 -5" the loop stops at index 2
  // and args receives the five words from set on.
  for (; i < a.size() && a[i].rfind("--", 0) == 0; ++i) {
    // Tested first so that the ++i in the branches below cannot step past the last argument.
    if ((a[i] == "--root" || a[i] == "--key-file") && i + 1 == a.size()) {
      return usage(a[i] + " needs a value");
    } else if (a[i] == "--root") {
      o.root = a[++i];
    } else if (a[i] == "--key-file") {
      if (!readKeyFile(a[++i], o.cryptKey)) return fail("cannot read key file '" + a[i] + "'");
    } else {
      return usage("unknown option '" + a[i] + "'");
    }
  }
  o.args.assign(a.begin() + long(i), a.end());
  return run(o);
}
