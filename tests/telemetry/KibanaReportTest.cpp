// Log records as they reach the telemetry module.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "Base/KibanaReport.h"
#include "ReportFixture.h"
#include "nrtest/OwnProcess.h"

namespace {

using nlohmann::json;
using report::ReportTest;

Nerith::Base::KibanaReport& kibana() {
  return Nerith::Common::StackSingleton<Nerith::Base::KibanaReport>::getInstance();
}

TEST_F(ReportTest, LogRecordGoldenText) {
  if (!nr::test::inOwnProcess()) return;  // the trace counts the binding's first initEnv
  configure();
  kibana().start();
  // The negative line number is joined to the file name as plain text, so "a.cpp" and -5 become
  // "a.cpp:-5". The extra is a null json, so the record below has no "ext" key.
  kibana().report("ERROR", "disk full", 112, "a.cpp", -5, json());
  const auto texts = recordTexts("Telemetry_ReportToKibana");
  ASSERT_EQ(texts.size(), 1u);
  json record = json::parse(texts[0]);
  // The types have to be checked before the three values are overwritten; afterwards the golden
  // text could no longer show a wrong one.
  ASSERT_TRUE(record["log_time"].is_string());
  ASSERT_TRUE(record["log_time_stamp"].is_string());
  ASSERT_TRUE(record["media_type"].is_number_integer());
  record["log_time"] = "<time>";
  record["log_time_stamp"] = "<ms>";
  record["media_type"] = 0;
  EXPECT_EQ(record.dump(),
            R"({"channel":"1","client_version":"1.2.3.4","cps":"cps9","error_code":112,"launch_trace_id":"",)"
            R"("log_level":"ERROR","log_time":"<time>","log_time_stamp":"<ms>","media_type":0,"message":"disk full",)"
            R"("stack_trace":"a.cpp:-5","sub_channel":"2"})");
  // record.dump() sorts keys by itself, so the comparison above says nothing about the raw text.
  // Here the raw text has to equal its own parsed and rewritten form.
  EXPECT_EQ(texts[0], json::parse(texts[0]).dump()) << "compact, keys in byte order";
  // Entry 0 is the initEnv call made by configure(), so entry 1 is the start() call.
  EXPECT_EQ(trace()[1]["args"][0], "http://127.0.0.1:9/h5log");
}

TEST_F(ReportTest, LogRecordCarriesExtraUnlessItIsEmpty) {
  configure();
  // The first three are null, {} and [], which count as empty and add no "ext". The other five,
  // including "", 0 and false, are values and must arrive unchanged.
  const json extras[] = {json(), json::object(), json::array(), json(""), json(0), json(false), json{{"k", 1}},
                         json::array({1})};
  for (const json& extra : extras) kibana().report("INFO", "m", 0, "f.cpp", 1, extra);
  const auto texts = recordTexts("Telemetry_ReportToKibana");
  ASSERT_EQ(texts.size(), 8u);
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(json::parse(texts[i]).contains("ext")) << texts[i];
  for (size_t i = 3; i < 8; ++i) EXPECT_EQ(json::parse(texts[i])["ext"], extras[i]) << texts[i];
}

TEST_F(ReportTest, LogTimeAndTimeStampAreTheSameMoment) {
  configure();
  kibana().report("INFO", "m", 0, "f.cpp", 1, json());
  const json record = json::parse(recordTexts("Telemetry_ReportToKibana").at(0));
  std::tm local{};
  ASSERT_NE(strptime(record["log_time"].get<std::string>().c_str(), "%Y-%m-%d %H:%M:%S", &local), nullptr);
  // With -1, mktime works out itself whether daylight saving time applies; a 0 would shift summer
  // times by an hour.
  local.tm_isdst = -1;
  const long long seconds = static_cast<long long>(std::mktime(&local));
  // The stamp is in milliseconds, and the division drops the fraction: 1700000000123 becomes
  // 1700000000.
  EXPECT_EQ(seconds, std::stoll(record["log_time_stamp"].get<std::string>()) / 1000);
}

TEST_F(ReportTest, LogRecordsAfterStopStillReachTheModuleWhichDropsThem) {
  if (!nr::test::inOwnProcess()) return;  // the trace counts the binding's first initEnv
  configure();
  kibana().start();
  kibana().stop();
  kibana().report("INFO", "late", 0, "f.cpp", 1, json());
  const auto lines = trace();
  // The four lines are initEnv from configure(), start, stop and the late report.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1]["call"], "Telemetry_StartKibanaService");
  EXPECT_EQ(lines[2]["call"], "Telemetry_StopKibanaService");
  EXPECT_EQ(lines[2]["args"][0], "http://127.0.0.1:9/h5log");
  EXPECT_EQ(lines[3]["call"], "Telemetry_ReportToKibana");
  EXPECT_EQ(lines[3]["result"], "dropped");
}

}  // namespace
