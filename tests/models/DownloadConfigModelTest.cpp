// The host's download argument.
#include <gtest/gtest.h>

#include "Model/DownloadConfigModel.h"
#include "ModelsFixture.h"

namespace {

// Points to the helper's instance for this model, so that the tests can call it like a plain
// function.
const auto ParsedConfig = &models_test::Parse<DownloadConfigModel>;

TEST(DownloadConfigModel, ReadsTheNineKeys) {
  // isInterrupted comes as the number 1 and must still read as true. isChunkMode and isRepair are
  // not among the keys and keep their default of false.
  const DownloadConfigModel m = ParsedConfig(R"({"gameSlug":"g1","path":"/games/g1","createShortcut":true,
      "isPreDownload":true,"isPlugin":true,"name":"G One","dir":"/d","isInterrupted":1,"gameShortcutName":"G1"})");
  EXPECT_EQ(m.gameSlug, QString("g1"));
  EXPECT_EQ(m.path, QString("/games/g1"));
  EXPECT_TRUE(m.createShortcut && m.isPreDownload && m.isPlugin && m.isInterrupted);
  EXPECT_FALSE(m.isChunkMode || m.isRepair);
  EXPECT_EQ(m.name, QString("G One"));
  EXPECT_EQ(m.dir, QString("/d"));
  EXPECT_EQ(m.gameShortcutName, QString("G1"));

  const DownloadConfigModel only = ParsedConfig(R"({"gameSlug":"g1"})");
  EXPECT_EQ(only.gameSlug, QString("g1"));
  EXPECT_TRUE(only.path.isEmpty());
  EXPECT_FALSE(only.createShortcut || only.isPreDownload || only.isPlugin || only.isInterrupted);
}

// The texts "false", "0" and "" are false and another text such as "yes" is true; of the numbers,
// 0 is false.
TEST(DownloadConfigModel, FlagConversions) {
  struct Case { const char* json; bool value; };
  for (const Case& c : {Case{R"({"createShortcut":"false"})", false}, Case{R"({"createShortcut":1})", true},
                        Case{R"({"createShortcut":"0"})", false}, Case{R"({"createShortcut":"yes"})", true},
                        Case{R"({"createShortcut":0})", false}, Case{R"({"createShortcut":""})", false}}) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ParsedConfig(c.json).createShortcut, c.value);
  }
}

TEST(DownloadConfigModel, KeysAreExactAndEveryParseOverwrites) {
  EXPECT_TRUE(ParsedConfig(R"({"GameSlug":"g1"})").gameSlug.isEmpty());
  EXPECT_TRUE(ParsedConfig(R"(["g1"])").gameSlug.isEmpty());

  DownloadConfigModel m = ParsedConfig(R"({"gameSlug":"g1","path":"/p","isPlugin":true})");
  m.isChunkMode = true;
  m.isRepair = true;
  // Keys missing from the new text reset their fields, so path and isPlugin do not survive from
  // the first one.
  m.InitDataByJson(R"({"gameSlug":"g2"})");
  EXPECT_EQ(m.gameSlug, QString("g2"));
  EXPECT_TRUE(m.path.isEmpty());
  EXPECT_FALSE(m.isPlugin);
  EXPECT_TRUE(m.isChunkMode && m.isRepair) << "not read from the JSON";

  // Text that is not JSON changes nothing, unlike an object with missing keys: the slug g2 stays.
  m.InitDataByJson("not json");
  EXPECT_EQ(m.gameSlug, QString("g2"));
}

}  // namespace
