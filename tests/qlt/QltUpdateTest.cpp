// The launcher update check's reading of the update service: which replies
// offer a package, which offers are newer, and NRUpdater's arguments.
#include "QltUpdate.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// The envelope the parser unwraps: a zero retcode, an empty message and the offer under "data".
// Tests pass broken data through the same envelope, so only the offer itself differs from a good
// reply.
std::string reply(const json& data) { return json{{"retcode", 0}, {"message", ""}, {"data", data}}.dump(); }

// A complete offer that a test changes in one place. hasUpdate is a json value, not a bool, so a
// case can send a string or a number. The MD5 is upper case on purpose, since the parsed one is
// expected in lower case.
json offer(const json& hasUpdate, const std::string& version = "1.2.0.0") {
  return {{"has_update", hasUpdate},       {"update_type", 2},
          {"package_version", version},    {"package_url", "http://127.0.0.1:1/pkg/l.7z"},
          {"package_md5", "ABCDEF0123"},   {"package_size", 4096}};
}

TEST(QltUpdate, OnlyTrueOrTheTextTrueOffersAPackage) {
  const struct {
    json hasUpdate;
    bool found;
  } cases[] = {{true, true}, {"true", true}, {false, false}, {"True", false}, {1, false}, {"1", false}};
  // The text "true" counts as the boolean does, but matching is exact: "True", 1 and "1" offer
  // nothing.
  for (const auto& c : cases) {
    const Qlt::LauncherUpdate u = Qlt::parseLauncherUpdate(reply(offer(c.hasUpdate)));
    EXPECT_EQ(u.found, c.found) << c.hasUpdate.dump();
  }
  const Qlt::LauncherUpdate u = Qlt::parseLauncherUpdate(reply(offer(true)));
  EXPECT_EQ(u.updateType, 2);
  EXPECT_EQ(u.md5, "abcdef0123");
  EXPECT_EQ(u.size, 4096);
  // None of these has an object under "data". Each must come back as no update instead of throwing
  // out of the parser.
  for (const char* text : {"", "not json", "[]", R"({"retcode":0})", R"({"data":"x"})"})
    EXPECT_FALSE(Qlt::parseLauncherUpdate(text).found) << text;
}

TEST(QltUpdate, OnlyAUsableHigherVersionIsNewer) {
  const auto newer = [](json data) { return Qlt::isNewer(Qlt::parseLauncherUpdate(reply(data)), "1.1.0.0"); };
  EXPECT_TRUE(newer(offer(true, "1.2.0.0")));
  // The fourth number alone decides here, so all four parts must be compared.
  EXPECT_TRUE(newer(offer(true, "1.1.0.1")));
  EXPECT_FALSE(newer(offer(true, "1.1.0.0")));
  // The second number decides, 0 against 1, whatever the larger 9.9 after it says.
  EXPECT_FALSE(newer(offer(true, "1.0.9.9")));
  // 2.0 would be higher than 1.1, but text that is not purely a dotted number makes the offer
  // unusable.
  EXPECT_FALSE(newer(offer(true, "2.0-beta")));
  EXPECT_FALSE(newer(offer(true, "")));
  json noMd5 = offer(true);
  noMd5.erase("package_md5");
  EXPECT_FALSE(newer(noMd5));
  json fileUrl = offer(true);
  fileUrl["package_url"] = "file:///etc/passwd";
  EXPECT_FALSE(newer(fileUrl));
}

TEST(QltUpdate, UpdaterDataNamesThePackageAndTheApplicationRoot) {
  const Qlt::LauncherUpdate u = Qlt::parseLauncherUpdate(reply(offer(true)));
  const json data = json::parse(Qlt::updaterData(u, "/opt/Nerith Launcher"));
  EXPECT_EQ(data["package_url"], "http://127.0.0.1:1/pkg/l.7z");
  // The root is passed through unchanged, the space included.
  EXPECT_EQ(data["unzip_path"], "/opt/Nerith Launcher");
  EXPECT_EQ(data["package_md5"], "abcdef0123");
  EXPECT_EQ(data["package_version"], "1.2.0.0");
  EXPECT_EQ(data["update_type"], 2);
  EXPECT_EQ(data["analysis_data"]["self_update_source"], "qlt");
}

class QltUpdateFile : public nr::test::TempEnvTest {};

TEST_F(QltUpdateFile, TheServiceUrlIsAnHttpUrlFromUpdateJson) {
  // No update.json has been written yet, so a missing file must read as an empty URL.
  EXPECT_EQ(Qlt::updateServiceUrl(env.path("")), "");
  const struct {
    const char* text;
    const char* url;
  } cases[] = {{R"({"url": "http://127.0.0.1:5/launcher/update"})", "http://127.0.0.1:5/launcher/update"},
               {R"({"url": "https://example.invalid/u"})", "https://example.invalid/u"},
               {R"({"url": "file:///etc/passwd"})", ""},
               {R"({"url": 5})", ""},
               {"not json", ""}};
  for (const auto& c : cases) {
    env.writeFile("update.json", c.text);
    EXPECT_EQ(Qlt::updateServiceUrl(env.path("")), c.url) << c.text;
  }
}

}  // namespace
