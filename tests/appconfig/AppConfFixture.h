#pragma once
// Makes "app.conf.dat" files in the tests with the build's key files (or
// another pair), and reads the process log of one test back.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "Common/FileSystem.h"
#include "Common/Logger.h"
#include "Crypto.h"
#include "nrtest/TempEnv.h"

namespace appconf {

inline std::string privateKey() { return nr::test::readFile(NR_TEST_PRIVATE_KEY); }
inline std::string otherPrivateKey() { return nr::test::readFile(NR_TEST_OTHER_PRIVATE_KEY); }
inline std::string publicKey() { return nr::test::readFile(NR_TEST_PUBLIC_KEY); }
inline std::string aesKey() { return nr::test::readFile(NR_TEST_AES_KEY); }

// Skips the test when the build names no private key to sign with.
#define APPCONF_REQUIRE_PRIVATE_KEY()                                          \
  if (::appconf::privateKey().empty()) GTEST_SKIP() << "no private key in this build"

inline std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Signature over IV and cipher text, IV, cipher text.
inline std::vector<uint8_t> pack(const std::string& plain, const std::string& signingKey = privateKey()) {
  std::vector<uint8_t> body = nrcore::randomBytes(16);
  const std::vector<uint8_t> cipher =
      nrcore::aesCbcEncrypt(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), aesKey(), body);
  body.insert(body.end(), cipher.begin(), cipher.end());
  std::vector<uint8_t> file = nrcore::rsaSign(signingKey, body);
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// A validly signed file of exactly `size` bytes (more than 256) whose body is
// any bytes, not necessarily a cipher text.
inline std::vector<uint8_t> signedBody(size_t size) {
  std::vector<uint8_t> body(size - 256, 0x5a);
  std::vector<uint8_t> file = nrcore::rsaSign(privateKey(), body);
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

inline std::string write(const nr::test::TempEnv& env, const std::string& rel, const std::vector<uint8_t>& data) {
  return env.writeFile(rel, std::string(data.begin(), data.end()));
}

using Line = std::pair<std::string, std::string>;  // level, message

// One line our code wrote, the "(file:line)[function]" prefix kept apart in
// `function`.
struct Entry {
  std::string level, function, message;
};

// The lines of a process log file's text.
inline std::vector<Entry> parseEntries(const std::string& all) {
  static const std::regex kLine(R"(^\[[^\]]*\]\[[^\]]*\]\[([a-z]+)\]:\([^)]*\)\[([^\]]*)\]([\s\S]*)$)");
  std::vector<Entry> out;
  for (size_t pos = 0, nl; (nl = all.find("\r\n", pos)) != std::string::npos; pos = nl + 2) {
    std::smatch m;
    const std::string raw = all.substr(pos, nl - pos);
    if (std::regex_match(raw, m, kLine)) out.push_back({m[1], m[2], m[3]});
  }
  return out;
}

class CapturedLog {
 public:
  explicit CapturedLog(std::string dir) : dir_(std::move(dir)) {
    Nerith::Common::Log::InitializeLogger(dir_, Nerith::Common::LogLevel::TRACE);
  }
  ~CapturedLog() { Nerith::Common::Log::ExitLogger(); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Closes the log; the whole file text.
  std::string text() {
    Nerith::Common::Log::ExitLogger();
    return nr::test::readFile(dir_ + "/" + Nerith::Common::FileSystem::GetAppFileName() + ".log");
  }

  // Closes the log; what our code wrote.
  using Entry = appconf::Entry;
  std::vector<Entry> entries() { return parseEntries(text()); }

 private:
  std::string dir_;
};

}  // namespace appconf
