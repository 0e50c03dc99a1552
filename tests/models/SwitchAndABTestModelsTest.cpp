// Switch and AB-test models.
#include <gtest/gtest.h>

#include "ModelsFixture.h"

#include "Model/ABTestDataModels.h"
#include "Model/SwitchModels.h"

namespace {

// The argument must be a complete JSON object, since the closing braces added here end only data
// and the reply itself. Box("{}") gives {"retcode":0,"data":{"vals":{}}}.
QByteArray Box(const char* vals) { return QByteArray(R"({"retcode":0,"data":{"vals":)") + vals + "}}"; }

using models_test::Parse;

TEST(SwitchModels, BooleanConversions) {
  // The value is raw JSON text, quotes included, so the table tells the number 0 from the string
  // "0". Any letter case of true and false is covered.
  struct Case { const char* value; bool expected; };
  for (const Case& c : {Case{R"("false")", false}, Case{R"("true")", true}, Case{R"("TRUE")", true},
                        Case{R"("yes")", true}, Case{R"("0")", false}, Case{R"("")", false}, Case{"1", true},
                        Case{"0", false}, Case{"true", true}, Case{R"("FALSE")", false}}) {
    SCOPED_TRACE(c.value);
    // Both keys get the same value, so one reply serves three models and each picks out its own
    // key.
    const QByteArray vals = QByteArray(R"({"crashCatchSwitch":)") + c.value + R"(,"trackingSwitch":)" + c.value + "}";
    EXPECT_EQ(Parse<APMSwitchModel>(Box(vals)).crashCatchSwitch, c.expected);
    EXPECT_EQ(Parse<TelemetrySwitchModel>(Box(vals)).trackingSwitch, c.expected);
    EXPECT_EQ(Parse<BoxSwitchModel>(Box(vals)).crashCatchSwitch, c.expected);
  }
}

TEST(SwitchModels, BoxSwitchAndSpeedLimit) {
  // switch416 has three states: -1 when the reply lacks the key, 0 for false and 1 for true.
  EXPECT_EQ(Parse<BoxSwitchModel>(Box(R"({"crashCatchSwitch":true})")).switch416, -1);
  EXPECT_EQ(Parse<BoxSwitchModel>(Box(R"({"416Switch":false})")).switch416, 0);
  const BoxSwitchModel on = Parse<BoxSwitchModel>(Box(R"({"416Switch":true})"));
  EXPECT_EQ(on.switch416, 1);
  EXPECT_FALSE(on.crashCatchSwitch);

  struct Case { const char* value; quint64 expected; };
  // Text that is not a whole number in the quint64 range gives 0, as "-1" and "12.5" show. The
  // largest value is passed as a string and must come back exact; a double, with its 53-bit
  // mantissa, would round it.
  for (const Case& c : {Case{R"("2048")", 2048}, Case{R"("-1")", 0}, Case{R"("12.5")", 0}, Case{"4096", 4096},
                        Case{R"("18446744073709551615")", 18446744073709551615ull}}) {
    SCOPED_TRACE(c.value);
    // The joined QByteArray is a temporary that lives until the end of this full expression, so
    // the pointer from constData() is still valid while Box copies from it.
    EXPECT_EQ(Parse<WebCloudGameSwitchModel>(Box((QByteArray(R"({"speedLimit":)") + c.value + "}").constData())).speedLimit,
              c.expected);
  }
}

TEST(SwitchModels, ValuesTheReplyLeavesOutAreKept) {
  BoxSwitchModel m;
  m.InitDataByJson(Box(R"({"416Switch":true,"crashCatchSwitch":true})"));
  // The same object is parsed again with each reply, so a value lost to one of them would also
  // show in the later rounds. The first carries a contrary false under a nonzero retcode, which
  // must not be taken over.
  for (const char* json : {R"({"retcode":1,"data":{"vals":{"416Switch":false}}})", R"({"retcode":0,"data":{}})",
                           R"({"retcode":0})", "not json", R"({"retcode":0,"data":{"vals":{}}})"}) {
    SCOPED_TRACE(json);
    m.InitDataByJson(json);
    EXPECT_EQ(m.switch416, 1);
    EXPECT_TRUE(m.crashCatchSwitch);
  }
  // On a new model a refused reply leaves the starting -1, although its vals hold true.
  EXPECT_EQ(Parse<BoxSwitchModel>(R"({"retcode":1,"data":{"vals":{"416Switch":true}}})").switch416, -1);
  // Equality is false even for an object and itself in these four models, so a comparison cannot
  // tell whether a reply changed anything.
  EXPECT_FALSE(m == m);
  APMSwitchModel a;
  TelemetrySwitchModel t;
  WebCloudGameSwitchModel w;
  EXPECT_FALSE(a == a);
  EXPECT_FALSE(t == t);
  EXPECT_FALSE(w == w);
}

// Here the entries become data directly, with no vals level between.
QByteArray AB(const char* entries) { return QByteArray(R"({"retcode":0,"data":)") + entries + "}"; }

TEST(ABTestModels, LastAcceptedEntryDecides) {
  // A result of 1 means no entry was accepted, while 0 means the deciding entry had no text value
  // for fix_group. Numeric codes 1000 and 1010 are accepted; 1001, 2000 and the string "1000" are
  // passed over. So 3 followed by an accepted empty configs ends at 0, but 3 followed by code 2000
  // stays 3.
  struct Case { const char* entries; int fixGroup; };
  for (const Case& c : {
           Case{R"([{"code":1000,"configs":{"fix_group":"3"}},{"code":1010,"configs":{"fix_group":"5"}}])", 5},
           Case{R"([{"code":1000,"configs":{"fix_group":"3"}}])", 3},
           Case{R"([{"code":1000,"configs":{"fix_group":"3"}},{"code":1000,"configs":{}}])", 0},
           Case{R"([{"code":1000,"configs":{"fix_group":3}}])", 0},
           Case{R"([{"code":"1000","configs":{"fix_group":"3"}}])", 1},
           Case{R"([{"code":1001,"configs":{"fix_group":"3"}}])", 1},
           Case{R"([{"code":1000,"configs":{"fix_group":"3"}},{"code":2000,"configs":{"fix_group":"4"}}])", 3},
           Case{"[]", 1},
           Case{R"({"code":1000})", 1},
       }) {
    SCOPED_TRACE(c.entries);
    EXPECT_EQ(Parse<FlushAndGzipStrategyABTestDataModel>(AB(c.entries)).fix_group, c.fixGroup);
  }
  EXPECT_EQ(Parse<FlushAndGzipStrategyABTestDataModel>(R"({"retcode":3,"data":[{"code":1000,"configs":{"fix_group":"3"}}]})").fix_group, 1);
}

TEST(ABTestModels, TextValuesResetAndCompare) {
  // One entry holds the keys of five models, and has no fix_group, which the comparisons below
  // rely on.
  const QByteArray reply = AB(R"([{"code":1010,"type":"x","configs":{"downloadMode":"chunk","downloader":"lattix",
      "networkType":"curl","pkgSizeInfo":"big","downloadWebEntry":"on"}}])");
  EXPECT_EQ(Parse<DownloadModeABTestDataModel>(reply).downloadMode, QString("chunk"));
  EXPECT_EQ(Parse<DownloaderTypeABTestDataModel>(reply).downloader, QString("lattix"));
  EXPECT_EQ(Parse<NetlibABTestDataModel>(reply).networkType, QString("curl"));
  EXPECT_EQ(Parse<PkgSizeInfoABTestDataModel>(reply).pkgSizeInfo, QString("big"));
  EXPECT_EQ(Parse<WebCloudGameABTestDataModel>(reply).downloadWebEntry, QString("on"));

  DownloadModeABTestDataModel m = Parse<DownloadModeABTestDataModel>(reply);
  // Unlike the switch models, which keep their values, this one is cleared by a reply that cannot
  // be parsed.
  m.InitDataByJson("not json");
  EXPECT_TRUE(m.downloadMode.isEmpty()) << "every parse starts from the default";
  EXPECT_TRUE(Parse<NetlibABTestDataModel>(AB(R"([{"code":1000,"configs":{"networkType":5}}])")).networkType.isEmpty());

  // These two models compare unequal even with identical contents; the four after them compare by
  // value.
  EXPECT_FALSE(Parse<DownloadModeABTestDataModel>(reply) == Parse<DownloadModeABTestDataModel>(reply));
  EXPECT_FALSE(Parse<DownloaderTypeABTestDataModel>(reply) == Parse<DownloaderTypeABTestDataModel>(reply));
  EXPECT_TRUE(Parse<FlushAndGzipStrategyABTestDataModel>(reply) == Parse<FlushAndGzipStrategyABTestDataModel>(reply));
  EXPECT_FALSE(Parse<FlushAndGzipStrategyABTestDataModel>(reply) == FlushAndGzipStrategyABTestDataModel())
      << "an accepted entry without the key gives 0";
  EXPECT_TRUE(Parse<NetlibABTestDataModel>(reply) == Parse<NetlibABTestDataModel>(reply));
  EXPECT_FALSE(Parse<NetlibABTestDataModel>(reply) == NetlibABTestDataModel());
  EXPECT_TRUE(Parse<PkgSizeInfoABTestDataModel>(reply) == Parse<PkgSizeInfoABTestDataModel>(reply));
  EXPECT_TRUE(Parse<WebCloudGameABTestDataModel>(reply) == Parse<WebCloudGameABTestDataModel>(reply));
  EXPECT_FALSE(Parse<WebCloudGameABTestDataModel>(reply) == WebCloudGameABTestDataModel());
}

}  // namespace
