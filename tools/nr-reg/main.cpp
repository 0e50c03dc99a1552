// nr-reg: look inside and change the machine's registry (see platform/README.md).
#include "nrplatform/Registry.h"
#include "nrtool/Cli.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace reg = nr::platform::registry;

namespace {

// Gives command-line access to the registry: main() checks the command, the hive and the number of
// arguments, calls one or two registry functions and turns their status into an exit code. Between
// text and stored bytes stand two opposite paths, buildData() for writing and valueText() for
// reading, and a type added to one needs its counterpart in the other. Numbers are stored lowest
// byte first and strings as 16-bit units. The self-check sends values through both paths and
// compares the text.
const char* const kUsage =
    "usage: nr-reg <command> ...\n"
    "  query <hive> <key> [<name>]      print a value (or every value of the key)\n"
    "  set <hive> <key> <name> <type> [<data>...]\n"
    "                                   write a value, creating the key; <type> is\n"
    "                                   REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ (one string\n"
    "                                   per argument), REG_DWORD, REG_QWORD (decimal or\n"
    "                                   0x hex), REG_BINARY, REG_NONE (hex bytes)\n"
    "  create <hive> <key>              create a key and its missing parents\n"
    "  delete <hive> <key> <name>       delete a value\n"
    "  delete-key <hive> <key>          delete a key that has no sub-keys\n"
    "  delete-tree <hive> <key>         delete a key with everything below it\n"
    "  list <hive> [<key>]              names of the direct sub-keys\n"
    "  dump [<hive> [<key>]]            the tree with its values\n"
    "  protect|unprotect <hive> <key>   refuse or allow writes to a key\n"
    "  --self-check                     check the tool against a fresh machine state\n"
    "  --help                           this text\n"
    "<hive> is HKCU or HKLM; an empty <name> ('') is the key's default value.\n"
    "Exit status: 0 done, 2 not found, 1 other failure, 64 bad usage.\n";

int usage(const std::string& why) {
  if (!why.empty()) std::cerr << "nr-reg: " << why << "\n";
  std::cerr << kUsage;
  return 64;
}

// Keeps "not found" apart from other failures, so that a script can test for a missing key or
// value by status 2 without reading the message.
int fail(long status, const std::string& what) {
  std::cerr << "nr-reg: " << what << ": " << reg::statusText(status) << " (" << status << ")\n";
  return status == reg::kNotFound ? 2 : 1;
}

// The names must match exactly, capitals included. On an unknown name the output is left unset, so
// callers must look at the result first.
bool parseType(const std::string& text, uint32_t& type) {
  static const std::pair<const char*, uint32_t> kTypes[] = {
      {"REG_NONE", reg::kNone},   {"REG_SZ", reg::kSz},           {"REG_EXPAND_SZ", reg::kExpandSz},
      {"REG_BINARY", reg::kBinary}, {"REG_DWORD", reg::kDword},   {"REG_MULTI_SZ", reg::kMultiSz},
      {"REG_QWORD", reg::kQword}};
  for (const auto& [name, t] : kTypes)
    if (text == name) {
      type = t;
      return true;
    }
  return false;
}

bool parseNumber(const std::string& text, uint64_t max, uint64_t& out) {
  // strtoull() would accept a sign and turn -1 into the largest 64-bit number, so a leading sign
  // is refused beforehand.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose the base: 16 and 0x10 both give sixteen.
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // Three separate refusals: errno for a number beyond 64 bits, a character left over as in 12x,
  // and a value above the caller's limit. errno has to be cleared before the call, since success
  // does not reset it.
  if (errno || *end || v > max) return false;
  out = v;
  return true;
}

// Spaces and commas are dropped before pairing, so "00,ff 10" and "00ff10" give the same three
// bytes. Empty text is valid and gives no bytes; an odd number of digits is refused.
bool parseHex(const std::string& text, std::vector<uint8_t>& out) {
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != ',') digits += c;
  if (digits.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    char* end = nullptr;
    std::string pair = digits.substr(i, 2);
    unsigned long b = std::strtoul(pair.c_str(), &end, 16);
    // strtoul() alone is too lenient: it would take "+f" as 15. The test of the first character
    // stops that, and the end pointer catches a bad second one, as in "1g".
    if (*end || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return false;
    out.push_back(static_cast<uint8_t>(b));
  }
  return true;
}

std::string hex(const std::vector<uint8_t>& data) {
  std::string out;
  char buf[3];
  for (uint8_t b : data) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// Starts at the last byte, the highest, and shifts it up as the others follow: 10 00 00 00 gives
// 16. It does not check the length, so callers make sure of 4 or 8 bytes first.
uint64_t littleEndian(const std::vector<uint8_t>& data) {
  uint64_t x = 0;
  for (size_t i = data.size(); i-- > 0;) x = x << 8 | data[i];
  return x;
}

// The value as a script reads it: text, a decimal number, strings one per
// line, or hex bytes.
std::string valueText(const reg::Value& v) {
  std::string s;
  // A case that cannot read the bytes as its type breaks out to the hex form at the end. A
  // REG_DWORD of 3 bytes is thus shown as six hex digits and not as a wrong number.
  switch (v.type) {
    case reg::kSz:
    case reg::kExpandSz:
      if (reg::stringFromData(v.data, s)) return s;
      break;
    case reg::kDword:
      if (v.data.size() == 4) return std::to_string(littleEndian(v.data));
      break;
    case reg::kQword:
      if (v.data.size() == 8) return std::to_string(littleEndian(v.data));
      break;
    case reg::kMultiSz: {
      if (v.data.size() % 2) break;
      std::string out;
      size_t start = 0;
      bool ok = true;
      for (size_t i = 0; i + 1 < v.data.size(); i += 2) {
        if (v.data[i] || v.data[i + 1]) continue;
        // An empty string marks the end of the list; this break leaves the loop, not the switch.
        // For "x" and "y" the bytes are 78 00 00 00 79 00 00 00 00 00: zeros at 2 and 6 close the
        // two strings, and at 8 the position equals start, so the scan stops.
        if (i == start) break;
        std::vector<uint8_t> one(v.data.begin() + static_cast<long>(start), v.data.begin() + static_cast<long>(i));
        ok = ok && reg::stringFromData(one, s);
        out += (out.empty() ? "" : "\n") + s;
        start = i + 2;
      }
      if (ok) return out;
      break;
    }
    default:
      break;
  }
  return hex(v.data);
}

// Turns the arguments after the type into stored bytes. On failure it returns false with the
// reason in why, and data may then hold a partial result that must not be written.
bool buildData(uint32_t type, const std::vector<std::string>& args, std::vector<uint8_t>& data, std::string& why) {
  data.clear();
  if (type == reg::kSz || type == reg::kExpandSz) {
    if (args.size() > 1) return why = "a string value takes one argument", false;
    data = reg::stringData(args.empty() ? std::string() : args[0]);
  } else if (type == reg::kMultiSz) {
    for (const auto& a : args) {
      // Stored, an empty string would look like the end of the list, and the strings after it
      // would be lost on reading.
      if (a.empty()) return why = "a REG_MULTI_SZ string cannot be empty", false;
      std::vector<uint8_t> one = reg::stringData(a);
      data.insert(data.end(), one.begin(), one.end());
    }
    // Each string brings its own terminator from stringData(); this further 16-bit zero closes the
    // list. With no arguments it is the whole value.
    data.push_back(0);
    data.push_back(0);
  } else if (type == reg::kDword || type == reg::kQword) {
    uint64_t v;
    bool dword = type == reg::kDword;
    if (args.size() != 1 || !parseNumber(args[0], dword ? 0xFFFFFFFFull : ~0ull, v))
      return why = "expected one unsigned number", false;
    // The lowest byte goes first, matching littleEndian(): 0x10 as a REG_DWORD is stored as 10 00
    // 00 00.
    for (int i = 0; i < (dword ? 4 : 8); ++i) data.push_back(static_cast<uint8_t>(v >> (8 * i)));
  } else {
    // The arguments are joined before they are parsed, so bytes may be spread over several words,
    // and no argument at all gives an empty value.
    std::string all;
    for (const auto& a : args) all += a;
    if (!parseHex(all, data)) return why = "expected hex bytes", false;
  }
  return true;
}

bool selfCheck() {
  const std::string root = std::getenv("NR_PLATFORM_ROOT");
  std::string failure;
  // Keeps only the first failure, since later ones often follow from it. The checks after it still
  // run.
  auto check = [&](bool ok, const char* what) {
    if (!ok && failure.empty()) failure = what;
  };
  const reg::Hive h = reg::Hive::CurrentUser;
  const std::string key = "Software\\Nerith\\SelfCheck";
  reg::Value v;
  std::vector<std::string> names;
  // Reading must not create anything: a fresh state already lists Microsoft under Software, yet no
  // registry folder may appear on disk. This has to come before the first write.
  check(reg::queryValue(h, key, "x", v) == reg::kNotFound && reg::subKeys(h, "Software", names) == 0 &&
            std::find(names.begin(), names.end(), "Microsoft") != names.end() &&
            !std::filesystem::exists(root + "/registry"),
        "read a missing key without making the registry");
  bool created = false;
  check(reg::createKey(h, key, true, &created) == 0 && created, "create a key");
  std::vector<uint8_t> data;
  std::string why;
  const struct {
    const char* type;
    std::vector<std::string> args;
    const char* text;
  } cases[] = {{"REG_SZ", {"h\xC3\xA9llo"}, "h\xC3\xA9llo"},
               {"REG_DWORD", {"0x10"}, "16"},
               {"REG_QWORD", {"18446744073709551615"}, "18446744073709551615"},
               {"REG_BINARY", {"00ff10"}, "00ff10"},
               {"REG_MULTI_SZ", {"x", "y"}, "x\ny"}};
  // The type's name doubles as the value's name, so the later checks can find these values as
  // REG_SZ and reg_dword.
  for (const auto& c : cases) {
    uint32_t type = 0;
    check(parseType(c.type, type) && buildData(type, c.args, data, why), "encode a value");
    check(reg::setValue(h, key, c.type, type, data.data(), data.size()) == 0, "write a value");
    check(reg::queryValue(h, key, c.type, v) == 0 && v.type == type &&
              valueText(v) == c.text,
          "read a value back");
  }
  check(reg::queryValue(h, key, "reg_dword", v) == 0, "value names ignore case");
  check(reg::deleteValue(h, key, "REG_SZ") == 0 && reg::queryValue(h, key, "REG_SZ", v) == reg::kNotFound,
        "delete a value");
  check(reg::setWriteProtected(h, key, true) == 0 && reg::setValue(h, key, "x", reg::kNone, nullptr, 0) == 5,
        "refuse writes to a protected key");
  // The protection is lifted first, so that the refusal which follows comes from the sub-key
  // SelfCheck and not from the protected state.
  check(reg::setWriteProtected(h, key, false) == 0 && reg::deleteKey(h, "Software\\Nerith") == 5,
        "keep a key with sub-keys");
  check(reg::deleteTree(h, "Software\\Nerith") == 0 && reg::openKey(h, key) == reg::kNotFound, "delete a tree");
  if (!failure.empty()) std::cerr << "nr-reg: self-check failed: " << failure << "\n";
  return failure.empty();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return usage("no command");
  const std::string cmd = a[0];
  if (cmd == "--self-check") {
    if (a.size() != 1) return usage("--self-check takes no other argument");
    return nr::tool::runSelfCheck("nr-reg", selfCheck);
  }
  if (cmd == "--help" || cmd == "-h") return nr::tool::help(kUsage);

  static const char* const kCommands[] = {"query",      "set",         "create",  "delete",   "delete-key",
                                          "delete-tree", "list",        "dump",    "protect",  "unprotect"};
  if (std::find(std::begin(kCommands), std::end(kCommands), cmd) == std::end(kCommands))
    return usage("unknown command '" + cmd + "'");

  reg::Hive hive = reg::Hive::CurrentUser;
  // Without a hive both trees are collected before anything is printed, so a failure in the second
  // does not leave half a dump on stdout.
  if (cmd == "dump" && a.size() == 1) {
    std::string cu, lm;
    long st = reg::dump(reg::Hive::CurrentUser, "", cu);
    if (st) return fail(st, "HKCU");
    st = reg::dump(reg::Hive::LocalMachine, "", lm);
    if (st) return fail(st, "HKLM");
    std::cout << cu << "\n" << lm;
    return 0;
  }
  // The size is tested first in both places, as a[1] does not exist when the command stands alone.
  if (a.size() < 2 || !reg::parseHive(a[1], hive))
    return usage(a.size() < 2 ? "missing hive after " + cmd : "unknown hive " + a[1]);
  // Left empty when no key is given, which for list and dump means the top of the hive.
  const std::string key = a.size() > 2 ? a[2] : std::string();
  const std::string where = std::string(reg::hiveName(hive)) + "\\" + key;
  long st;

  // From here each branch also tests the number of arguments. A known command with the wrong count
  // matches none of them and reaches the usage error at the end.
  if (cmd == "query" && (a.size() == 3 || a.size() == 4)) {
    if (a.size() == 4) {
      reg::Value v;
      st = reg::queryValue(hive, key, a[3], v);
      if (st) return fail(st, where + " value " + a[3]);
      std::cout << valueText(v) << "\n";
      return 0;
    }
    std::vector<reg::Value> vals;
    st = reg::values(hive, key, vals);
    if (st) return fail(st, where);
    for (const auto& v : vals) std::cout << v.name << "\t" << v.type << "\t" << valueText(v) << "\n";
    return 0;
  }
  if (cmd == "set" && a.size() >= 5) {
    uint32_t type;
    if (!parseType(a[4], type)) return usage("unknown type " + a[4]);
    std::vector<uint8_t> data;
    std::string why;
    // Type and data are checked before the key is created, so a mistyped command does not leave an
    // empty key behind.
    if (!buildData(type, std::vector<std::string>(a.begin() + 5, a.end()), data, why)) return usage(why);
    st = reg::createKey(hive, key, true, nullptr);
    if (st == 0) st = reg::setValue(hive, key, a[3], type, data.data(), data.size());
    return st ? fail(st, where + " value " + a[3]) : 0;
  }
  if (cmd == "create" && a.size() == 3) {
    st = reg::createKey(hive, key, false, nullptr);
    return st ? fail(st, where) : 0;
  }
  if (cmd == "delete" && a.size() == 4) {
    st = reg::deleteValue(hive, key, a[3]);
    return st ? fail(st, where + " value " + a[3]) : 0;
  }
  if ((cmd == "delete-key" || cmd == "delete-tree") && a.size() == 3) {
    st = cmd == "delete-key" ? reg::deleteKey(hive, key) : reg::deleteTree(hive, key);
    return st ? fail(st, where) : 0;
  }
  if (cmd == "list" && (a.size() == 2 || a.size() == 3)) {
    std::vector<std::string> names;
    st = reg::subKeys(hive, key, names);
    if (st) return fail(st, where);
    for (const auto& n : names) std::cout << n << "\n";
    return 0;
  }
  if (cmd == "dump" && (a.size() == 2 || a.size() == 3)) {
    std::string text;
    st = reg::dump(hive, key, text);
    if (st) return fail(st, where);
    std::cout << text;
    return 0;
  }
  if ((cmd == "protect" || cmd == "unprotect") && a.size() == 3) {
    st = reg::setWriteProtected(hive, key, cmd == "protect");
    return st ? fail(st, where) : 0;
  }
  return usage(cmd + ": wrong number of arguments");
}
