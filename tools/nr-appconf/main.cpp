// nr-appconf: makes "app.conf.dat" from a JSON file (signed with the private
// key, enciphered under a random IV) and shows what the build reads from one.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Crypto.h"
#include "nrplatform/BoundedJson.h"
#include "nrtool/Cli.h"
#include "Details/ConfigFileLoader.h"
#ifdef NR_APPCONF_WITH_MODEL
#include "Base/AppConfigManager.h"
#endif

namespace fs = std::filesystem;

namespace {

const char* const kUsage =
    "usage: nr-appconf <command> ...\n"
    "  pack <config.json> <app.conf.dat> [--private-key <pem>] [--aes-key <file>]\n"
    "                         sign and encipher the JSON file (keys default to the build's)\n"
    "  model <app.conf.dat>   load the file with the build's keys and print the\n"
    "                         configuration model as JSON\n"
    "  --self-check           check the tool with the build's keys in a temporary folder\n"
    "  --help                 this text\n"
    "Exit status: 0 done, 1 failure, 64 bad usage.\n";

int usage(const std::string& why) {
  if (!why.empty()) std::cerr << "nr-appconf: " << why << "\n";
  std::cerr << kUsage;
  return 64;
}

// Reads the whole file as raw bytes. False when it cannot be opened or the stream breaks while
// reading; an empty file gives true and an empty string.
bool readFile(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Written beside the target and renamed over it: never a half-written file.
bool writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  // The temporary name lies in the target's own folder, so the rename stays within one file system
  // and replaces the old file in one step.
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Buffered bytes are handed to the system here, so a failed write shows in the stream's state
    // before the rename.
    out.flush();
    if (!out) {
      out.close();
      std::error_code ec;
      fs::remove(temp, ec);
      return false;
    }
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) fs::remove(temp, ec);
  return !ec;
}

// The file's bytes: signature over IV and cipher text, IV, cipher text.
bool pack(const std::string& plain, const std::string& privateKey, const std::string& aesKey,
          std::vector<uint8_t>& file, std::string& why) {
  // body starts as the 16-byte IV and is passed as such to the cipher; the cipher text may be
  // appended only after that call.
  std::vector<uint8_t> body = nrcore::randomBytes(16);
  std::vector<uint8_t> cipher;
  try {
    cipher = nrcore::aesCbcEncrypt(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), aesKey, body);
  } catch (const std::exception&) {
    why = "the AES key is not the Base64 text of 32 bytes";
    return false;
  }
  body.insert(body.end(), cipher.begin(), cipher.end());
  const std::vector<uint8_t> signature = nrcore::rsaSign(privateKey, body);
  // An RSA-2048 signature has 2048 / 8 = 256 bytes; another length is taken as a failed signing.
  if (signature.size() != 256) {
    why = "the private key is not a readable RSA-2048 key";
    return false;
  }
  file = signature;
  file.insert(file.end(), body.begin(), body.end());
  // The limit counts signature, IV and cipher text together: 256 + 16 = 272 bytes come on top of
  // the cipher text.
  if (file.size() > Nerith::Base::Details::kConfigFileMax) {
    why = "the configuration is too large for app.conf.dat";
    return false;
  }
  return true;
}

int runPack(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  std::string privateKeyFile = NR_APPCONF_DEFAULT_PRIVATE_KEY, aesKeyFile = NR_APPCONF_DEFAULT_AES_KEY;
  for (size_t i = 0; i < args.size(); ++i) {
    // An option takes the next argument whatever it looks like, and the last one given wins. As
    // the final argument it has no value, so it falls through to the unknown-option error.
    if ((args[i] == "--private-key" || args[i] == "--aes-key") && i + 1 < args.size()) {
      (args[i] == "--private-key" ? privateKeyFile : aesKeyFile) = args[i + 1];
      ++i;
    } else if (args[i].rfind("--", 0) == 0) {
      return usage("unknown option " + args[i]);
    } else {
      files.push_back(args[i]);
    }
  }
  if (files.size() != 2) return usage("pack takes a JSON file and an output file");
  if (privateKeyFile.empty()) return usage("this build names no private key; give --private-key");
  std::string plain, privateKey, aesKey;
  if (const std::string why = nr::tool::unreadableFile(files[0]); !why.empty() || !readFile(files[0], plain)) {
    std::cerr << "nr-appconf: " << files[0] << ": " << (why.empty() ? "cannot be read" : why) << "\n";
    return 1;
  }
  // Only the syntax is checked here: the text is packed byte for byte as it stands in the file,
  // blanks and key order included.
  if (!nr::platform::acceptJsonBounded(plain)) {
    std::cerr << "nr-appconf: " << files[0] << " is not JSON text\n";
    return 1;
  }
  if (!readFile(privateKeyFile, privateKey) || !readFile(aesKeyFile, aesKey)) {
    std::cerr << "nr-appconf: cannot read the key files\n";
    return 1;
  }
  std::vector<uint8_t> file;
  std::string why;
  if (!pack(plain, privateKey, aesKey, file, why)) {
    std::cerr << "nr-appconf: " << why << "\n";
    return 1;
  }
  if (!writeFile(files[1], file)) {
    std::cerr << "nr-appconf: cannot write " << files[1] << "\n";
    return 1;
  }
  return 0;
}

int runModel(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage("model takes one app.conf.dat");
  // LoadConfig only tells yes or no, so a missing file or a folder is sorted out first with its
  // own message.
  if (const std::string why = nr::tool::unreadableFile(args[0]); !why.empty()) {
    std::cerr << "nr-appconf: " << args[0] << ": " << why << "\n";
    return 1;
  }
  std::vector<uint8_t> plain;
  if (!Nerith::Base::Details::ConfigFileLoader::LoadConfig(plain, args[0])) {
    std::cerr << "nr-appconf: " << args[0] << " does not load with this build's keys\n";
    return 1;
  }
#ifdef NR_APPCONF_WITH_MODEL
  const nlohmann::json value = nr::platform::parseJsonBounded(
      std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  Nerith::Base::AppConfigManager::Model model;
  // Going through the model and back prints what the model holds, not the file's own text.
  Nerith::Base::from_json(value, model);
  nlohmann::json out;
  Nerith::Base::to_json(out, model);
  std::cout << out.dump(2) << "\n";
  return 0;
#else
  std::cerr << "nr-appconf: this build has no configuration model\n";
  return 1;
#endif
}

int fail(const std::string& what) {
  std::cerr << "nr-appconf: self-check failed: " << what << "\n";
  return 1;
}

// Runs under nr::tool::runSelfCheck, which sets NR_PLATFORM_ROOT; the variable must be set before
// this is called. It first tries files that must not load, then packs and loads a sample, then
// damages that sample. A failure is kept in rc and the later steps are skipped.
bool selfCheck() {
  const fs::path dir = std::getenv("NR_PLATFORM_ROOT");
  fs::create_directories(dir);
  int rc = 0;
  // Whatever the build's keys: text that is no packed file never loads.
  {
    std::vector<uint8_t> out;
    const fs::path junk = dir / "junk.dat";
    const std::string text = R"({"App":{"Region":"global"}})";
    // The junk text is 27 bytes, shorter than the 256-byte signature alone. out must stay empty
    // after the refusal, and a missing file must be refused as well.
    if (!writeFile(junk, std::vector<uint8_t>(text.begin(), text.end())) ||
        Nerith::Base::Details::ConfigFileLoader::LoadConfig(out, junk) || !out.empty() ||
        Nerith::Base::Details::ConfigFileLoader::LoadConfig(out, dir / "missing.dat"))
      rc = fail("a file that is not a packed configuration loads");
  }
  std::string privateKey, aesKey;
  // Without readable key files nothing can be packed, so the check passes on the loading part
  // alone.
  if (rc == 0 &&
      (!readFile(NR_APPCONF_DEFAULT_PRIVATE_KEY, privateKey) || !readFile(NR_APPCONF_DEFAULT_AES_KEY, aesKey))) {
    std::cout << "nr-appconf: loading checked only: this build names no private key\n";
    return true;
  }
  const std::string plain = R"({"App":{"Region":"global","Channel":"1"},"_meta_ver":"1"})";
  std::vector<uint8_t> file, out;
  std::string why;
  const fs::path path = dir / "app.conf.dat";
  if (rc != 0) {
  } else if (!pack(plain, privateKey, aesKey, file, why)) {
    rc = fail(why);
  } else if (!writeFile(path, file) || !Nerith::Base::Details::ConfigFileLoader::LoadConfig(out, path) ||
             std::string(out.begin(), out.end()) != plain) {
    rc = fail("a packed file does not load back to its JSON text");
  } else {
    // Signature and IV take 256 + 16 = 272 bytes, so index 300 is byte 28 of the cipher text. The
    // 57-byte sample makes a cipher text of at least that length, so the index lies inside the
    // file.
    file[300] ^= 0x01;
    // out still holds the sample from the good load and would fail the emptiness test below.
    out.clear();
    if (!writeFile(path, file) || Nerith::Base::Details::ConfigFileLoader::LoadConfig(out, path) || !out.empty()) {
      rc = fail("a file with a flipped bit loads");
    }
  }
  return rc == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage("no command");
  const std::string command = args.front();
  args.erase(args.begin());
  if (command == "--self-check") {
    // args no longer holds the command, so anything left is an extra argument.
    if (!args.empty()) return usage("--self-check takes no other argument");
    return nr::tool::runSelfCheck("nr-appconf", selfCheck);
  }
  if (command == "pack") return runPack(args);
  if (command == "model") return runModel(args);
  if (command == "--help" || command == "-h") return nr::tool::help(kUsage);
  return usage("unknown command " + command);
}
