// nr-sign: sign files with the project's code signatures and check them
// (see platform/README.md).
#include "nrplatform/CodeSign.h"
#include "nrtool/Cli.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace cs = nr::platform::codesign;

namespace {

// Signs files, verifies them and makes root and signing certificates, leaving the cryptography to
// nr::platform::codesign. main picks a row of a command table, parses the options into a map and
// checks them against that row, so the code of each command can use its needed options without
// testing for them again. The two make commands turn the options into a request, get a key and
// certificate pair back and write both to disk. The exit status is 64 for a wrong command line, 1
// for a failed operation or an untrusted file, and 0 otherwise.
const char* const kUsage =
    "usage: nr-sign <command> ...\n"
    "  sign --key <key.pem> --cert <chain.pem> <file>...\n"
    "                          append a signature (replacing one the file has)\n"
    "  verify <file>...        print each file's signer; exit 0 when all are trusted\n"
    "  make-root --cn <name> --key-out <key.pem> --cert-out <cert.pem> [--days <n>]\n"
    "            [--key-type <type>]\n"
    "                          a self-signed root that may issue signing certificates\n"
    "  make-cert --ca-key <key.pem> --ca-cert <cert.pem> --cn <name>\n"
    "            --key-out <key.pem> --cert-out <cert.pem> [--days <n>] [--org <name>]\n"
    "            [--key-type <type>]\n"
    "                          a code-signing certificate issued by that root\n"
    "Key types: ecdsa:<curve> (default ecdsa:secp256r1) or rsa:<bits>. Keys under\n"
    "RSA 2048 or EC 256 bits can be made, for tests, but sign nothing trusted.\n"
    "  --self-check            check the tool against a fresh machine state\n"
    "  --help                  this text\n"
    "Files are trusted when their chain leads to a root built in or listed in\n"
    "$NR_PLATFORM_ROOT/codesign/trusted-roots.pem.\n";

// An empty reason prints the usage text alone. 64 is EX_USAGE of sysexits.h and keeps a wrong
// command line apart from a failed operation, which gives 1.
int usage(const std::string& why) {
  if (!why.empty()) std::cerr << "nr-sign: " << why << "\n";
  std::cerr << kUsage;
  return 64;
}

// Leaves out unchanged when the file cannot be opened. An empty file gives an empty string and
// true: copying no characters sets the fail state of ss, which is not tested.
bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// Replaces the content, then sets exactly the given mode, whatever the umask or the mode of an
// earlier file was. False can therefore also mean that the data is written but the mode could not
// be set.
bool writeFile(const std::string& path, const std::string& data, std::filesystem::perms perms) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!(out << data)) return false;
  out.close();
  std::error_code ec;
  std::filesystem::permissions(path, perms, ec);
  return !ec;
}

// --option value pairs and the remaining arguments.
bool parseOptions(const std::vector<std::string>& args, std::map<std::string, std::string>& opts,
                  std::vector<std::string>& rest) {
  // An option takes the next argument whatever it looks like, and a repeated option keeps its last
  // value. For example, "--key k.pem a.bin" gives opts key = k.pem and rest = a.bin.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].rfind("--", 0) == 0) {
      // The one failure is an option in last place with no value. main relies on this when it
      // names the last argument in its message.
      if (i + 1 == args.size()) return false;
      opts[args[i].substr(2)] = args[i + 1];
      ++i;
    } else {
      rest.push_back(args[i]);
    }
  }
  return true;
}

// A status without a text of its own is shown by its number, so it still reaches the user.
std::string statusText(long status) {
  switch (status) {
    case cs::kTrusted: return "trusted";
    case cs::kNoSignature: return "not signed";
    case cs::kBadSignature: return "the signature does not match the file";
    case cs::kExpired: return "a certificate is expired or not yet valid";
    case cs::kUntrustedRoot: return "the chain does not lead to a trusted root";
    case cs::kBadChain: return "the certificate chain is invalid";
    case cs::kWrongUsage: return "the certificate is not for code signing";
    case cs::kWeakKey: return "a key of the chain is too weak";
    case cs::kFileNotFound: return "no such file";
    case cs::kAccessDenied: return "access denied";
    default: return "error " + std::to_string(status);
  }
}

// Both make commands need key-out and cert-out, and main has checked that, so at() does not throw
// here. The key gets mode 0600 and the certificate 0644. If the certificate cannot be written, the
// key file stays behind.
int writePair(const cs::KeyAndCertificate& kc, const std::map<std::string, std::string>& o) {
  if (!writeFile(o.at("key-out"), kc.privateKeyPem, std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write) ||
      !writeFile(o.at("cert-out"), kc.certificatePem,
                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                     std::filesystem::perms::group_read | std::filesystem::perms::others_read)) {
    std::cerr << "nr-sign: cannot write the key or the certificate\n";
    return 1;
  }
  return 0;
}

// A hundred years: the seconds stay far inside their type.
constexpr long long kMaxDays = 36500;

// False just when --days is given and is not a number from 1 to kMaxDays. Without --days,
// validForSeconds keeps the value the request already has.
bool requestFrom(const std::map<std::string, std::string>& o, cs::CertificateRequest& r) {
  r.commonName = o.count("cn") ? o.at("cn") : std::string();
  r.organization = o.count("org") ? o.at("org") : std::string();
  if (o.count("days")) {
    long long days = 0;
    if (!nr::tool::parseNumber(o.at("days"), 1, kMaxDays, days)) return false;
    // One hour is added to the full days: 1 day gives 86400 + 3600 = 90000 seconds. The largest
    // value, 36500 days, gives 3153603600, more than a signed 32-bit integer holds.
    r.validForSeconds = days * 24LL * 3600 + 3600;
  }
  return true;
}

// Takes one file through being unsigned, signed under an unknown root, signed under a trusted
// root, signed again and altered. Each step builds on the file and certificates left by the steps
// before it, so their order matters. NR_PLATFORM_ROOT must be set, as its value goes straight into
// a string.
bool selfCheck() {
  const std::string dir = std::getenv("NR_PLATFORM_ROOT");
  std::filesystem::create_directories(dir);
  std::string failure, error;
  // Keeps the first failure and ignores later ones, which may just follow from it; the remaining
  // steps still run. The tested call is evaluated before the body, so error already holds that
  // call's text.
  auto check = [&](bool ok, const char* what) {
    if (!ok && failure.empty()) failure = what + (error.empty() ? std::string() : ": " + error);
  };
  cs::KeyAndCertificate root, leaf;
  check(cs::makeRootCertificate({"Self-Check Root", "", -3600, 86400}, root, error), "make a root");
  check(cs::makeSigningCertificate(root, {"Self-Check Signer", "", -3600, 86400}, leaf, error), "make a signer");
  const std::string file = dir + "/program";
  check(writeFile(file, "#!/bin/sh\nexit 0\n", std::filesystem::perms::owner_all), "write a file");
  check(cs::verifyFile(file).status == cs::kNoSignature, "an unsigned file is not signed");
  check(cs::signFile(file, leaf.privateKeyPem, leaf.certificatePem, error), "sign a file");
  check(cs::verifyFile(file).status == cs::kUntrustedRoot, "an unknown root is not trusted");
  std::filesystem::create_directories(dir + "/codesign");
  // This has to come after the untrusted-root check: the same signature, not made anew, must now
  // be judged trusted.
  check(writeFile(cs::trustedRootsFile(), root.certificatePem, std::filesystem::perms::owner_read |
                                                                   std::filesystem::perms::owner_write),
        "trust the root");
  cs::Verification v = cs::verifyFile(file);
  check(v.status == cs::kTrusted && v.signerName == "Self-Check Signer", "a signed file is trusted");
  check(cs::signFile(file, leaf.privateKeyPem, leaf.certificatePem, error) && cs::verifyFile(file).status == 0,
        "sign a signed file again");
  std::string data;
  check(readFile(file, data) && data.rfind("#!/bin/sh\nexit 0\n", 0) == 0, "the content stays first");
  // Turns the "b" of "/bin" into "c" (0x62 to 0x63) and keeps the appended signature, so the
  // signature no longer fits the content.
  data[3] ^= 1;
  check(writeFile(file, data, std::filesystem::perms::owner_all) && cs::verifyFile(file).status == cs::kBadSignature,
        "a changed byte breaks the signature");
  if (!failure.empty()) std::cerr << "nr-sign: self-check failed: " << failure << "\n";
  return failure.empty();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return usage("no command");
  const std::string cmd = a[0];
  if (cmd == "--self-check") {
    if (a.size() != 1) return usage("--self-check takes no other argument");
    return nr::tool::runSelfCheck("nr-sign", selfCheck);
  }
  if (cmd == "--help" || cmd == "-h") return nr::tool::help(kUsage);
  // The options each command takes, those it needs, and whether it takes files.
  struct Command {
    const char* name;
    std::vector<std::string> needed, optional;
    bool files;
  };
  // The checks below follow this table. A new command needs a row here and a branch of its own
  // further down, because whatever passes the other branches runs as make-cert.
  const std::vector<Command> commands = {
      {"sign", {"key", "cert"}, {}, true},
      {"verify", {}, {}, true},
      {"make-root", {"cn", "key-out", "cert-out"}, {"days", "org", "key-type"}, false},
      {"make-cert", {"ca-key", "ca-cert", "cn", "key-out", "cert-out"}, {"days", "org", "key-type"}, false},
  };
  const Command* command = nullptr;
  for (const Command& k : commands)
    if (cmd == k.name) command = &k;
  if (!command) return usage("unknown command '" + cmd + "'");
  std::map<std::string, std::string> o;
  std::vector<std::string> rest;
  if (!parseOptions(std::vector<std::string>(a.begin() + 1, a.end()), o, rest))
    return usage(cmd + ": " + a.back() + " needs a value");
  // Unknown names are looked for before missing ones, so a misspelt "--kye" is reported as such
  // and not as a missing --key.
  for (const auto& [name, value] : o)
    if (std::find(command->needed.begin(), command->needed.end(), name) == command->needed.end() &&
        std::find(command->optional.begin(), command->optional.end(), name) == command->optional.end())
      return usage(cmd + ": unknown option --" + name);
  for (const std::string& name : command->needed)
    if (!o.count(name)) return usage(cmd + ": --" + name + " is missing");
  if (command->files && rest.empty()) return usage(cmd + ": no file given");
  if (!command->files && !rest.empty()) return usage(cmd + ": unexpected argument '" + rest[0] + "'");

  if (cmd == "sign") {
    std::string key, cert, error;
    // The comma operator prints the message first and then makes 1 the returned value.
    if (!readFile(o["key"], key) || !readFile(o["cert"], cert)) return std::cerr << "nr-sign: cannot read key or cert\n", 1;
    // Stops at the first file that fails; the files before it stay signed.
    for (const auto& f : rest)
      if (!cs::signFile(f, key, cert, error)) return std::cerr << "nr-sign: " << f << ": " << error << "\n", 1;
    return 0;
  }
  if (cmd == "verify") {
    // Unlike sign, this goes on after a bad file, so each file gets its line; one that is not
    // trusted is enough for status 1.
    int rc = 0;
    for (const auto& f : rest) {
      const std::string why = nr::tool::unreadableFile(f);
      if (!why.empty()) {
        std::cerr << "nr-sign: " << f << ": " << why << "\n";
        rc = 1;
        continue;
      }
      cs::Verification v = cs::verifyFile(f);
      std::cout << f << ": " << statusText(v.status);
      if (v.status == cs::kTrusted) std::cout << ", signer \"" << v.signerName << "\"";
      if (!v.reason.empty()) std::cout << " (" << v.reason << ")";
      std::cout << "\n";
      if (v.status != cs::kTrusted) rc = 1;
    }
    return rc;
  }
  cs::CertificateRequest req;
  long long days = 0;
  // Asks for a number above the limit, so success is the error case: 36501 gets the "at most"
  // message, while 0 or "x" falls through to requestFrom and its message.
  if (o.count("days") && nr::tool::parseNumber(o["days"], kMaxDays + 1, LLONG_MAX, days))
    return usage(cmd + ": --days: at most " + std::to_string(kMaxDays) + " days, got '" + o["days"] + "'");
  if (!requestFrom(o, req)) return usage(cmd + ": --days: expected a number of days above 0, got '" + o["days"] + "'");
  const std::string keyType = o.count("key-type") ? o["key-type"] : std::string();
  cs::KeyAndCertificate kc;
  std::string error;
  if (cmd == "make-root") {
    if (!cs::makeRootCertificate(req, kc, error, keyType)) return std::cerr << "nr-sign: " << error << "\n", 1;
    return writePair(kc, o);
  }
  // What is left is make-cert. The CA pair is put together from two files with the same two texts
  // that writePair stores for make-root.
  cs::KeyAndCertificate ca;
  if (!readFile(o["ca-key"], ca.privateKeyPem) || !readFile(o["ca-cert"], ca.certificatePem))
    return std::cerr << "nr-sign: cannot read the CA key or certificate\n", 1;
  if (!cs::makeSigningCertificate(ca, req, kc, error, keyType)) return std::cerr << "nr-sign: " << error << "\n", 1;
  return writePair(kc, o);
}
