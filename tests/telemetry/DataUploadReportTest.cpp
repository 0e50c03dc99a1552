// Event records as they reach the telemetry module.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Base/DataUploadReport.h"
#include "Base/DeviceManager.h"
#include "ReportFixture.h"
#include "UiKit/Screen.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/OwnProcess.h"

namespace {

using nlohmann::json;
using Nerith::Base::DataUploadReport;

// One reporter serves all tests of the process, so providers and common data left in it would show
// up in the next test. Tests therefore remove their providers, and those that change the common
// data run in a process of their own.
DataUploadReport& reporter() { return Nerith::Common::StackSingleton<DataUploadReport>::getInstance(); }

class Provider : public DataUploadReport::DataProvider {
 public:
  explicit Provider(json data) : data_(std::move(data)) {}
  json getProviderData() override {
    // Counts how often the reporter asks, which shows whether a provider is asked once per report
    // and whether a removed one is left alone.
    ++calls;
    return data_;
  }
  int calls = 0;

 private:
  json data_;
};

class EventReportTest : public report::ReportTest {
 protected:
  std::vector<json> records() const {
    std::vector<json> out;
    // Parses the text of each record handed to the telemetry module; the tests index the result in
    // the order of their reports.
    for (const std::string& text : recordTexts("Telemetry_ReportToLogUpload")) out.push_back(json::parse(text));
    return out;
  }
};

// Values that change with every report or every machine become their type's name.
json masked(json record) {
  // The type stays visible, so 1920 becomes "<number>" and a change to a string would still fail
  // the comparison. A missing member is created as null by operator[] and shows up as "<null>".
  auto mask = [](json& v) { v = std::string("<") + v.type_name() + ">"; };
  mask(record["msgId"]);
  mask(record["eventTime"]);
  json& up = record["uploadContent"];
  mask(up["event_time_ms"]);
  mask(up["logInfo"]["log_time"]);
  mask(up["logInfo"]["session_id"]);
  mask(up["media_type"]["qlt"]);
  json& dev = up["deviceInfo"];
  for (const char* key : {"ip", "system_info", "device_model", "device_name", "dpi", "sci_x", "sci_y", "scn", "ost",
                          "osv", "osb", "remain_memory", "total_memory", "cpu", "gpu"})
    mask(dev[key]);
  mask(dev["disk_space"]["qlt"]);
  mask(dev["remain_space"]["qlt"]);
  return record;
}

TEST_F(EventReportTest, EventRecordGoldenText) {
  configure();
  reporter().report("qlt_game_start", json{{"game", "g1"}, {"n", 2}});
  const auto texts = recordTexts("Telemetry_ReportToLogUpload");
  ASSERT_EQ(texts.size(), 1u);
  // Parsing and dumping again gives text without blanks and with sorted keys, so the two are equal
  // only if the record was already written that way.
  EXPECT_EQ(texts[0], json::parse(texts[0]).dump()) << "compact, keys in byte order";
  const json record = json::parse(texts[0]);
  EXPECT_EQ(masked(record).dump(),
            R"({"applicationId":900021,"applicationName":"qlt","eventId":100019,"eventName":"qlt",)"
            R"("eventTime":"<string>","msgId":"<string>","uploadContent":{)"
            R"("channel":{"qlt":"1"},)"
            R"("deviceInfo":{"bundle_id":"com.Nerith.QLT","cpu":"<string>","device_fp":"",)"
            R"("device_id":"sdk-device-1","device_model":"<string>","device_name":"<string>",)"
            R"("disk_space":{"qlt":"<number>"},"dpi":"<string>","env":"production",)"
            R"("game_device_id":"sdk-device-1","gpu":"<string>","ip":"<string>","lang":"",)"
            R"("osb":"<string>","ost":"<string>","osv":"<string>","platform":"pc",)"
            R"("remain_memory":"<number>","remain_space":{"qlt":"<number>"},"sci_x":"<number>",)"
            R"("sci_y":"<number>","scn":"<number>","system_info":"<string>","total_memory":"<number>",)"
            R"("v2_game_device_id":{"":"sdk-device-1","gameA":"sdk-device-1"}},)"
            R"("downloading_game":"","event_time_ms":"<string>","game_version":null,)"
            R"("logInfo":{"action_name":"qlt_game_start","c_body":{"game":"g1","n":2},)"
            R"("log_time":"<string>","session_id":"<string>"},)"
            R"("media_type":{"qlt":"<number>"},"now_game":"","qlt_source":"store",)"
            R"("register_cps":{"qlt":"cps9"},"running_game":"","sub_channel":{"qlt":"2"},)"
            R"("u_tag":{"qlt":"tag5"},"userInfo":{"aid":""},"v2_already_game":null,)"
            R"("v2_launcher_device_id":{"":"","gameA":"dev-a"},)"
            R"("versionInfo":{"appid":"77","client_version":"1.2.3.4","log_version":"1.0.0"}}})");

  // The screen values were masked in the golden text because they depend on the machine; here they
  // are compared with what UiKit reports.
  const json& dev = record["uploadContent"]["deviceInfo"];
  EXPECT_EQ(dev["sci_x"], UiKit::Screen::GetScreenWidth());
  EXPECT_EQ(dev["sci_y"], UiKit::Screen::GetScreenHeight());
  EXPECT_EQ(dev["scn"], UiKit::Screen::GetScreenCount());
  char dpi[64];
  // "%f" gives six decimals, so 96 is expected as "96.000000".
  std::snprintf(dpi, sizeof dpi, "%f", UiKit::Screen::GetLogicalDotsPerInch());
  EXPECT_EQ(dev["dpi"], dpi);
  const long long seconds = std::stoll(record["eventTime"].get<std::string>());
  const long long ms = std::stoll(record["uploadContent"]["event_time_ms"].get<std::string>());
  // eventTime is in seconds and event_time_ms in milliseconds. The clock may pass a full second
  // between the two: 1000 and 1000999 differ by 0, 1000 and 1001002 by 1, and both are accepted.
  EXPECT_LE(ms / 1000 - seconds, 1);
  EXPECT_GE(ms / 1000 - seconds, 0);
}

TEST_F(EventReportTest, RecordsDifferInMessageIdAndShareTheLaunchTraceId) {
  configure();
  reporter().report("a", json());
  reporter().report("b", json());
  const auto r = records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_NE(r[0]["msgId"], r[1]["msgId"]);
  EXPECT_EQ(r[0]["msgId"].get<std::string>().size(), 36u);
  for (const json& rec : r) {
    EXPECT_EQ(rec["uploadContent"]["logInfo"]["session_id"], report::telemetry().launchTraceId());
    EXPECT_EQ(rec["eventName"], "qlt");
  }
  EXPECT_TRUE(r[0]["uploadContent"]["logInfo"]["c_body"].is_null());
  // A null body stays in the record as a member with the value null; it is not dropped.
  EXPECT_TRUE(r[0]["uploadContent"]["logInfo"].contains("c_body"));
  EXPECT_EQ(r[1]["uploadContent"]["logInfo"]["action_name"], "b");
}

// A text from outside is cut to 4 KiB wherever it sits in the data (never
// inside a UTF-8 sequence), with its size named; the rest stays as it is.
TEST_F(EventReportTest, EveryLongTextOfTheDataIsCutAndTheRestKept) {
  configure();
  const std::string atBound(4096, 'a');
  const std::string wide = [] {
    std::string t = "x";  // "é" from an odd offset: 4096 is not on a sequence's start
    while (t.size() < (2u << 20)) t += "\xC3\xA9";
    return t;
  }();
  // In `wide` each "é" starts at an odd offset, so one takes bytes 4095 and 4096. A cut after 4096
  // bytes would split it, so 4095 bytes are kept. The size named is that of the whole text: 1 + 2
  // * 1048576 = 2097153 bytes.
  const std::string wideCut = wide.substr(0, 4095) + "...(cut, " + std::to_string(wide.size()) + " bytes)";
  // Covers a text as a direct member, in a list, in an object within a list and as a member's
  // name, next to values that must not change.
  const json data = {{"id", wide}, {"n", 7}, {"flag", true}, {"at", atBound}, {std::string(5000, 'k'), "v"},
                     {"list", json::array({"short", wide, json::object({{"deep", wide}})})}};
  reporter().report("e", data);
  // The one-argument form takes a partial record instead of an event name and its data; its texts
  // have to be cut as well.
  reporter().report(json{{"uploadContent", {{"logInfo", {{"action_name", "m"}, {"note", wide}}}}}});
  const auto r = records();
  ASSERT_EQ(r.size(), 2u);
  const json& body = r[0]["uploadContent"]["logInfo"]["c_body"];
  // With the comparison inside EXPECT_TRUE, a failure prints the size and not a text of up to two
  // megabytes.
  EXPECT_TRUE(body["id"] == wideCut) << body["id"].get<std::string>().size();
  EXPECT_EQ(body["n"], 7);
  EXPECT_EQ(body["flag"], true);
  EXPECT_TRUE(body["at"] == atBound) << "a text of the bound stays whole";
  EXPECT_TRUE(body.contains(std::string(4096, 'k') + "...(cut, 5000 bytes)"));
  EXPECT_EQ(body["list"][0], "short");
  EXPECT_TRUE(body["list"][1] == wideCut);
  EXPECT_TRUE(body["list"][2]["deep"] == wideCut);
  EXPECT_TRUE(r[1]["uploadContent"]["logInfo"]["note"] == wideCut) << "the merged form too";
  EXPECT_EQ(r[1]["uploadContent"]["logInfo"]["action_name"], "m");
}

TEST_F(EventReportTest, ProvidersAreMergedByNameAndInvalidDataIsLoggedPerReport) {
  configure();
  appconf::CapturedLog log(env.makeDir("logs"));
  Provider a(json::parse(R"({"u_tag":{"g1":"t1"},"running_game":"g1","userInfo":{"aid":"42"}})"));
  Provider b(json::parse(R"({"u_tag":{"g2":"t2"},"game_version":{"g2":"3.0"},"now_game":null})"));
  // An array and, below, a null are the two kinds of data here that are not objects, and neither
  // may reach a record.
  Provider bad(json::array({1}));
  // The braces matter: with round ones this line would declare a function.
  Provider none{json()};
  Provider top(json::parse(R"({"x":1})"));
  reporter().addDataProvider("uploadContent", &a);
  reporter().addDataProvider("uploadContent", &b);
  reporter().addDataProvider("uploadContent", &b);  // once only
  reporter().addDataProvider("uploadContent", &bad);
  reporter().addDataProvider("extra", &none);
  reporter().addDataProvider("eventName", &top);  // replaces a text member by an object
  reporter().addDataProvider("uploadContent", nullptr);
  reporter().report("e1", json());
  reporter().report("e2", json());
  // The three go before e3, so that the last record shows whether their effect ends with them.
  reporter().removeDataProvider("uploadContent", &bad);
  reporter().removeDataProvider("extra", &none);
  reporter().removeDataProvider("eventName", &top);
  reporter().report("e3", json());
  // The reporter outlives this test; its providers do not.
  reporter().removeDataProvider("uploadContent", &a);
  reporter().removeDataProvider("uploadContent", &b);

  const auto r = records();
  ASSERT_EQ(r.size(), 3u);
  const json& up = r[0]["uploadContent"];
  // Objects are merged member by member: g1 comes from a, g2 from b, and qlt from the common data.
  EXPECT_EQ(up["u_tag"], json::parse(R"({"g1":"t1","g2":"t2","qlt":"tag5"})"));
  EXPECT_EQ(up["running_game"], "g1");
  EXPECT_EQ(up["userInfo"], json::parse(R"({"aid":"42"})"));
  EXPECT_EQ(up["game_version"], json::parse(R"({"g2":"3.0"})"));
  EXPECT_FALSE(up.contains("now_game")) << "null in a provider's data deletes the member";
  EXPECT_EQ(r[0]["eventName"], json::parse(R"({"x":1})"));
  EXPECT_FALSE(r[0].contains("extra"));
  // The object put in place of the text held only for the reports made while `top` was registered.
  EXPECT_EQ(r[2]["eventName"], "qlt");
  EXPECT_EQ(a.calls, 3);
  // Three reports give three calls although b was added twice; a second registration would have
  // made it six.
  EXPECT_EQ(b.calls, 3);
  EXPECT_EQ(bad.calls, 2);

  int invalid = 0;
  for (const auto& e : log.entries())
    if (e.message == "Invalid uploadContent from data provider, json_object expected") {
      EXPECT_EQ(e.level, "error");
      EXPECT_EQ(e.function, "Nerith::Base::DataUploadReport::mergeProviderData");
      ++invalid;
    }
  EXPECT_EQ(invalid, 4) << "two bad providers, two reports";
}

// A provider that shares its data: the object it hands out now.
class SharedProvider : public DataUploadReport::DataProvider {
 public:
  json getProviderData() override { return *data; }
  std::shared_ptr<const json> sharedProviderData() override { return data; }
  // Points to a const object, so a test changes the data by putting another object in its place
  // and never by editing one already handed out.
  std::shared_ptr<const json> data;
};

TEST_F(EventReportTest, EveryReportCarriesTheProvidersDataOfItsTime) {
  configure();
  SharedProvider shared;
  shared.data = std::make_shared<const json>(json::parse(R"({"u_tag":{"g1":"t1"},"now_game":["g1"]})"));
  Provider plain(json::parse(R"({"userInfo":{"aid":"42"}})"));
  reporter().addDataProvider("uploadContent", &shared);
  reporter().addDataProvider("uploadContent", &plain);
  reporter().report("e1", json{{"n", 1}});
  // e1 and e2 get the very same object, e3 a new one, so the reporter has to notice the change
  // between reports.
  reporter().report("e2", json{{"n", 2}});
  shared.data = std::make_shared<const json>(json::parse(R"({"u_tag":{"g2":"t2"},"now_game":["g1","g2"]})"));
  reporter().report("e3", json{{"n", 3}});
  reporter().report("bad", json{{"text", "\xff\xfe"}});  // not UTF-8: not handed over
  reporter().report("e4", json{{"n", 4}});
  reporter().removeDataProvider("uploadContent", &shared);
  reporter().removeDataProvider("uploadContent", &plain);
  reporter().report("e5", json());

  const auto r = records();
  // Six reports give five records, because "bad" yields none. e4 is therefore r[3], and n is i + 1
  // for the first four.
  ASSERT_EQ(r.size(), 5u);
  for (int i = 0; i < 4; ++i) {
    const json& up = r[i]["uploadContent"];
    EXPECT_EQ(up["logInfo"]["c_body"], (json{{"n", i + 1}}));
    EXPECT_EQ(up["userInfo"]["aid"], "42");
    EXPECT_EQ(up["u_tag"]["qlt"], "tag5");
  }
  EXPECT_EQ(r[1]["uploadContent"]["u_tag"], json::parse(R"({"g1":"t1","qlt":"tag5"})"));
  // g1 is gone, so a provider's data is merged into the single record and does not pile up in the
  // common data.
  EXPECT_EQ(r[2]["uploadContent"]["u_tag"], json::parse(R"({"g2":"t2","qlt":"tag5"})"));
  EXPECT_EQ(r[3]["uploadContent"]["now_game"], json::parse(R"(["g1","g2"])"));
  EXPECT_EQ(r[3]["uploadContent"]["logInfo"]["action_name"], "e4");
  EXPECT_NE(r[2]["msgId"], r[3]["msgId"]);
  // With both providers removed, the members have the values of the common data again.
  EXPECT_EQ(r[4]["uploadContent"]["now_game"], "");
  EXPECT_EQ(r[4]["uploadContent"]["userInfo"]["aid"], "");
}

TEST_F(EventReportTest, SecondFormMergesOverOneRecordAndRefusesNonObjects) {
  configure();
  appconf::CapturedLog log(env.makeDir("logs"));
  // The argument is merged over a full record, and a null in it deletes the member, here userInfo.
  reporter().report(json::parse(R"({"uploadContent":{"userInfo":null,"logInfo":{"action_name":"m"}}})"));
  reporter().report(json::array({1, 2}));
  reporter().report(json("text"));
  reporter().report(json::object());
  const auto r = records();
  ASSERT_EQ(r.size(), 2u) << "non-objects are not handed over";
  EXPECT_FALSE(r[0]["uploadContent"].contains("userInfo"));
  EXPECT_EQ(r[0]["uploadContent"]["logInfo"]["action_name"], "m");
  // Unlike the form with an event name, this one adds no c_body of its own.
  EXPECT_FALSE(r[0]["uploadContent"]["logInfo"].contains("c_body"));
  // userInfo is back, so the deletion in the first report touched that record alone.
  EXPECT_EQ(r[1]["uploadContent"]["userInfo"], json::parse(R"({"aid":""})"));
  EXPECT_EQ(r[1]["uploadContent"]["logInfo"]["action_name"], "");
  EXPECT_EQ(r[1]["applicationId"], 900021);
  int refused = 0;
  // rfind from position 0 tests for a prefix, so the message may go on after these words.
  for (const auto& e : log.entries())
    if (e.level == "error" && e.message.rfind("Invalid report data, json_object expected", 0) == 0) ++refused;
  EXPECT_EQ(refused, 2);
}

TEST_F(EventReportTest, UpdateCommonDataReplacesOnlyExistingMembers) {
  if (!nr::test::inOwnProcess()) return;  // the reporter is built once per process; this changes its common data
  configure();
  // The names are given flat, yet gpu is replaced inside deviceInfo and session_id inside logInfo.
  // "unknown" matches nothing and must not be added.
  reporter().updateCommonData(json::parse(
      R"({"channel":{"qlt":"7"},"unknown":1,"lang":"xx","gpu":"G","session_id":"s","eventName":"no"})"));
  reporter().report("a", json());
  // A second report shows that the change lasts and is not used up by the first.
  reporter().report("b", json());
  for (const json& rec : records()) {
    const json& up = rec["uploadContent"];
    EXPECT_EQ(up["channel"], json::parse(R"({"qlt":"7"})"));
    EXPECT_FALSE(up.contains("unknown"));
    EXPECT_FALSE(rec.contains("unknown"));
    EXPECT_EQ(up["deviceInfo"]["gpu"], "G");
    EXPECT_EQ(up["deviceInfo"]["lang"], "") << "set again by every report";
    EXPECT_EQ(up["logInfo"]["session_id"], "s");
    EXPECT_EQ(rec["eventName"], "qlt") << "top-level members stay";
  }
}

TEST_F(EventReportTest, UpdateCommonDataRefusesNonObjectDeviceOrLogInfoWhole) {
  if (!nr::test::inOwnProcess()) return;  // needs the common data as built, not as another test left it
  configure();
  appconf::CapturedLog log(env.makeDir("logs"));
  // The first two also carry a valid member, channel or gpu. It must not be taken over either,
  // which the checks for "1" and for a gpu other than "G" show.
  const json refused[] = {
      json::parse(R"({"deviceInfo":5,"channel":{"qlt":"7"}})"),
      json::parse(R"({"logInfo":[1],"gpu":"G"})"),
      json::parse(R"({"logInfo":null})"),
      json::parse(R"({"deviceInfo":"pc"})"),
      json::array({1}),
  };
  for (const json& data : refused) reporter().updateCommonData(data);
  reporter().report("a", json());
  reporter().updateCommonData(json::parse(R"({"gpu":"G"})"));
  reporter().report("b", json());
  const auto r = records();
  ASSERT_EQ(r.size(), 2u) << "the old common data builds every record";
  for (const json& rec : r) {
    const json& up = rec["uploadContent"];
    ASSERT_TRUE(up["deviceInfo"].is_object());
    ASSERT_TRUE(up["logInfo"].is_object());
    EXPECT_EQ(up["channel"], json::parse(R"({"qlt":"1"})"));
    EXPECT_EQ(up["deviceInfo"]["platform"], "pc");
    EXPECT_TRUE(up["logInfo"].contains("session_id"));
  }
  EXPECT_NE(r[0]["uploadContent"]["deviceInfo"]["gpu"], "G");
  EXPECT_EQ(r[1]["uploadContent"]["deviceInfo"]["gpu"], "G") << "a later valid update still goes in";
  int errors = 0;
  for (const auto& e : log.entries())
    if (e.level == "error" && e.message.rfind("Invalid common data, json_object expected", 0) == 0) ++errors;
  // One error for each of the five refused updates; the valid one logs none.
  EXPECT_EQ(errors, 5);
}

TEST_F(EventReportTest, RecordIsPostedAndNothingIsSentAfterStop) {
  if (!nr::test::inOwnProcess()) return;  // the upload URL is read when the reporter is built
  nr::test::HttpTestServer server;
  server.route("POST", "/upload", nr::test::HttpRoute::text("ok"));
  ASSERT_TRUE(server.start());
  // Has to come before the first reporter() call of this process, which builds the reporter and
  // fixes the URL.
  configure(server.baseUrl() + "/upload");
  reporter().start();
  reporter().report("qlt_boxrequest", json{{"ok", true}});
  ASSERT_TRUE(server.waitForRequests(1, 30000));
  const json body = json::parse(server.requests()[0].body);
  // The upload is a JSON array of records, here with a single one.
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0]["uploadContent"]["logInfo"]["action_name"], "qlt_boxrequest");
  EXPECT_EQ(body[0]["uploadContent"]["logInfo"]["c_body"], (json{{"ok", true}}));

  reporter().stop();
  // A report after stop() is still handed to the telemetry module, so it appears in the trace, but
  // with the result "dropped".
  reporter().report("after_stop", json());
  const auto lines = trace();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["call"], "Telemetry_ReportToLogUpload");
  EXPECT_EQ(lines.back()["result"], "dropped");
  // Waits 300 ms for a second request that must not come, so this time is spent on every passing
  // run, while the 30 s above are only an upper bound.
  EXPECT_FALSE(server.waitForRequests(2, 300));
}

}  // namespace
