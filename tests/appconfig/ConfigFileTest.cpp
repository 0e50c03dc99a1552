/*
 * Checks the path from an app.conf.dat file to its plain JSON bytes: size limits, signature,
 * decryption and the error line of each failure. Files are built with the fixture's pack() or the
 * command line tool, damaged where a test needs it, and given to ConfigFileLoader::LoadConfig or
 * straight to decodeConfigData. A file holds a 256-byte signature, a 16-byte IV and the cipher
 * text, and the sizes and offsets used in the tests follow from that.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "AppConfFixture.h"
#include "Details/ConfigFileLoader.h"
#include "nrtest/TempEnv.h"

using Nerith::Base::Details::ConfigFileLoader;
using Nerith::Base::Details::decodeConfigData;

namespace {

const char* const kLoader = "Nerith::Base::Details::ConfigFileLoader::LoadConfig";

// The cases go through one log in a single run, so a test hands its bad files over together.
class ConfigFileTest : public nr::test::TempEnvTest {
 protected:
  using Case = std::pair<std::string, std::string>;  // path, expected message before the path

  // Loads each path (the log can be set up once per process); each must fail
  // with exactly one ERROR line: message + path.
  void expectRejected(const std::vector<Case>& cases) {
    appconf::CapturedLog log(env.path("log"));
    for (const Case& c : cases) {
      // The buffer starts with a marker byte, so clearing or part-filling it on failure would be
      // seen.
      std::vector<uint8_t> out{'x'};
      EXPECT_FALSE(ConfigFileLoader::LoadConfig(out, c.first)) << c.first;
      EXPECT_EQ(out, std::vector<uint8_t>{'x'}) << "a failed load must leave the buffer alone";
    }
    const auto entries = log.entries();
    // Lines of every level are counted, so a failed load may not add even a debug line. The loop
    // below also relies on equal sizes when it indexes both lists.
    ASSERT_EQ(entries.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(entries[i].level, "error");
      EXPECT_EQ(entries[i].function, kLoader);
      EXPECT_EQ(entries[i].message, cases[i].second + cases[i].first);
    }
  }
};

// The bytes must come back exactly, line breaks and spacing included: the JSON is not parsed and
// written anew on the way.
TEST_F(ConfigFileTest, FileMadeByToolLoadsToExactJsonAndLogsNoSecret) {
  APPCONF_REQUIRE_PRIVATE_KEY();
  const std::string json =
      "{\n  \"App\": {\"Region\": \"global\", \"Company\": \"Nerith\"},\n  \"FE\": {\"PackageKey\": "
      "\"marker-7f3a9c\"}\n}\n";
  const std::string in = env.writeFile("config.json", json);
  const std::string out = env.path("app.conf.dat");
  const std::string command = nr::test::binDir() + "/nr-appconf pack '" + in + "' '" + out + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);

  appconf::CapturedLog log(env.path("log"));
  std::vector<uint8_t> plain;
  ASSERT_TRUE(ConfigFileLoader::LoadConfig(plain, out));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), json);
  // A bad file logs its error; neither line nor banner may carry key or content.
  std::vector<uint8_t> file = appconf::bytes(nr::test::readFile(out));
  // Damages the last cipher text byte, which the signature covers, so the load fails and writes
  // its error line.
  file.back() ^= 0x80;
  std::vector<uint8_t> none;
  EXPECT_FALSE(ConfigFileLoader::LoadConfig(none, appconf::write(env, "bad.dat", file)));
  const std::string text = log.text();
  EXPECT_NE(text.find("Empty app config data after dec:"), std::string::npos);
  // The key file may end in a line break that a log line would not contain; with it left on, the
  // search below could never match.
  std::string aes = appconf::aesKey();
  while (!aes.empty() && std::isspace(static_cast<unsigned char>(aes.back()))) aes.pop_back();
  EXPECT_EQ(text.find(aes), std::string::npos);
  // The first 16 characters alone would show a key that was logged cut short.
  EXPECT_EQ(text.find(aes.substr(0, 16)), std::string::npos);
  EXPECT_EQ(text.find("BEGIN PUBLIC KEY"), std::string::npos);
  // Position 27 is just past the 26-character PEM header and its line break, so this looks for the
  // key's own text.
  EXPECT_EQ(text.find(appconf::publicKey().substr(27, 40)), std::string::npos);
  EXPECT_EQ(text.find("marker-7f3a9c"), std::string::npos);
}

TEST_F(ConfigFileTest, ToolRefusesTextThatIsNotJson) {
  const std::string in = env.writeFile("config.json", "{\"App\": ");
  const std::string out = env.path("app.conf.dat");
  const std::string command = nr::test::binDir() + "/nr-appconf pack '" + in + "' '" + out + "' 2>/dev/null";
  // The tool must report failure through its exit status and leave no output file behind.
  EXPECT_NE(std::system(command.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(out));
}

// Accepted sizes run from 273 to 524288 bytes. 272 is signature plus IV with no cipher text at
// all.
TEST_F(ConfigFileTest, SizeLimits) {
  APPCONF_REQUIRE_PRIVATE_KEY();
  expectRejected({
      // 272 bytes: too small, whatever they hold.
      {appconf::write(env, "272.dat", std::vector<uint8_t>(272, 1)), "File too small:"},
      // 273 bytes, validly signed: a 1-byte cipher text cannot be deciphered.
      {appconf::write(env, "273.dat", appconf::signedBody(273)), "Empty app config data after dec:"},
      // 524289 bytes: too large, even with a valid signature.
      {appconf::write(env, "524289.dat", appconf::signedBody(524289)), "File too large:"},
  });

  // 524288 bytes exactly: 524000 plain bytes, padded by one whole block.
  const std::string big = "\"" + std::string(523998, 'a') + "\"";
  // 524000 bytes are 32750 full blocks, so padding adds 16 more. With the 16-byte IV and the
  // 256-byte signature that makes 524288.
  const std::vector<uint8_t> file = appconf::pack(big);
  ASSERT_EQ(file.size(), 524288u);
  std::vector<uint8_t> out;
  ASSERT_TRUE(ConfigFileLoader::LoadConfig(out, appconf::write(env, "524288.dat", file)));
  EXPECT_EQ(out.size(), big.size());
  EXPECT_EQ(std::string(out.begin(), out.end()), big);
}

TEST_F(ConfigFileTest, FlippedBitAnywhereIsRejected) {
  APPCONF_REQUIRE_PRIVATE_KEY();
  const std::vector<uint8_t> good = appconf::pack(R"({"App":{"Region":"global"}})");
  // The text has 27 bytes, padded to 32. The offsets below depend on this layout.
  ASSERT_EQ(good.size(), 256u + 16u + 32u);
  // Signature, IV and cipher text, each at its edges.
  for (size_t at : {size_t(0), size_t(255), size_t(256), size_t(271), size_t(272), good.size() - 1}) {
    SCOPED_TRACE(at);
    std::vector<uint8_t> file = good;
    file[at] ^= 0x04;
    // decodeConfigData reports failure by an empty result, not by an exception or a code.
    EXPECT_TRUE(decodeConfigData(file, appconf::aesKey(), appconf::publicKey()).empty());
  }
  std::vector<uint8_t> file = good;
  // Offset 260 lies in the IV. In CBC mode such a flip changes just the first plain block and
  // leaves the padding intact, so it takes the signature to notice it.
  file[260] ^= 0x01;
  expectRejected({{appconf::write(env, "flipped.dat", file), "Empty app config data after dec:"}});
  // The untouched file still decodes, so the failures above come from the flipped bits.
  EXPECT_FALSE(decodeConfigData(good, appconf::aesKey(), appconf::publicKey()).empty());
}

TEST_F(ConfigFileTest, KeyFromAnotherPairIsRejected) {
  APPCONF_REQUIRE_PRIVATE_KEY();
  const std::string other = appconf::otherPrivateKey();
  ASSERT_FALSE(other.empty());
  // Well formed and encrypted with the right AES key; nothing but the signing key differs.
  const std::vector<uint8_t> file = appconf::pack(R"({"App":{}})", other);
  ASSERT_EQ(file.size(), 256u + 16u + 16u);
  expectRejected({{appconf::write(env, "other.dat", file), "Empty app config data after dec:"}});
}

TEST_F(ConfigFileTest, EmptyPlainTextIsRejected) {
  APPCONF_REQUIRE_PRIVATE_KEY();
  const std::vector<uint8_t> file = appconf::pack("");
  // Empty text still pads to one 16-byte block: 256 + 16 + 16. The file passes the size limits and
  // its signature is valid, but an empty result counts as failure.
  ASSERT_EQ(file.size(), 288u);
  expectRejected({{appconf::write(env, "empty.dat", file), "Empty app config data after dec:"}});
}

TEST_F(ConfigFileTest, MissingFileIsReportedWithUtf8Path) {
  // The message is compared byte for byte, so the path has to reach the log as UTF-8.
  const std::string folder = env.makeDir("Ünïcödé конфиг");
  expectRejected({{folder + "/app.conf.dat", "File not exists:"}});
}

// The wording of this error is left open, so expectRejected does not fit; one error line that
// names the path is enough.
TEST_F(ConfigFileTest, FolderInPlaceOfFileFailsWithOneError) {
  const std::string folder = env.makeDir("app.conf.dat");
  appconf::CapturedLog log(env.path("log"));
  std::vector<uint8_t> out;
  EXPECT_FALSE(ConfigFileLoader::LoadConfig(out, folder));
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, "error");
  EXPECT_NE(entries[0].message.find(folder), std::string::npos);
}

TEST_F(ConfigFileTest, FileHeldOpenByAnotherWriterStillLoads) {
  APPCONF_REQUIRE_PRIVATE_KEY();
  const std::string path = appconf::write(env, "app.conf.dat", appconf::pack(R"({"a":1})"));
  // Append mode keeps the content while the handle stays open during the load.
  std::ofstream holder(path, std::ios::binary | std::ios::app);
  ASSERT_TRUE(holder.is_open());
  std::vector<uint8_t> out;
  EXPECT_TRUE(ConfigFileLoader::LoadConfig(out, path));
  EXPECT_EQ(std::string(out.begin(), out.end()), R"({"a":1})");
}

}  // namespace
