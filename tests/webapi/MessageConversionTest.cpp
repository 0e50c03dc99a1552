// Reading reply records member by member: defaults, wrong types and the
// DEBUG line that names the key and the message record.
#include "WebApiFixture.h"

namespace webapi {
namespace {

using Nerith::Base::WebApiResponse;
using Nerith::Base::ApiMessage::GetABTestResultMessage;
using Nerith::Base::ApiMessage::GetFEPackageMessage;
using Nerith::Base::ApiMessage::GetNotificationMessage;
using Nerith::Base::ApiMessage::UpdaterReportMessage;

// Feeds literal JSON straight into the record conversions, with no server or client involved, and
// checks what the records hold afterwards. A member that cannot be converted keeps its default and
// leaves one debug line, while a value that is no object gives a default record without a log
// line. Two of the tests capture the log in a file under the fixture's temporary folder and
// compare its debug entries. The last test goes the other way and writes a record to JSON.
class MessageConversionTest : public nr::test::TempEnvTest {};

// Keeps the log's order, since the callers identify lines by index.
std::vector<appconf::CapturedLog::Entry> debugLines(appconf::CapturedLog& log) {
  std::vector<appconf::CapturedLog::Entry> out;
  for (auto& e : log.entries())
    if (e.level == "debug") out.push_back(e);
  return out;
}

TEST_F(MessageConversionTest, WrongTypedMembersKeepDefaultsAndNameKeyAndRecord) {
  appconf::CapturedLog log(env.path("log"));
  GetFEPackageMessage::Response fe = json::parse(R"({"url":"u","enable_toast":1,"version":null,"type":"t"})")
                                         .get<GetFEPackageMessage::Response>();
  EXPECT_EQ(fe.url, "u");
  // A JSON number is not taken as a flag, although integer members do accept flags.
  EXPECT_FALSE(fe.enable_toast);
  EXPECT_EQ(fe.version, "");
  EXPECT_EQ(fe.type, "t");

  GetNotificationMessage::Response notes;
  // The bad start_time costs only that member: the entry stays in the list and its status is still
  // read.
  from_json(json::parse(R"({"notifications":[{"start_time":5,"status":"s"}]})"), notes);
  ASSERT_EQ(notes.notifications.size(), 1u);
  EXPECT_EQ(notes.notifications[0].start_time, "");
  EXPECT_EQ(notes.notifications[0].status, "s");

  GetNotificationMessage::Response nullList;
  from_json(json::parse(R"({"notifications":null})"), nullList);
  EXPECT_TRUE(nullList.notifications.empty());

  WebApiResponse envelope;
  from_json(json::parse(R"({"retcode":"1","message":"m"})"), envelope);
  EXPECT_EQ(envelope.retcode, 0);
  EXPECT_EQ(envelope.message, "m");

  // Five members fail above: version, enable_toast, start_time, notifications and retcode. Each
  // rfind at position 0 tests for a prefix, which leaves the JSON library's own error text open.
  const auto lines = debugLines(log);
  ASSERT_EQ(lines.size(), 5u);
  const std::string fn = "Nerith::Base::ApiMessage::GetFEPackageMessage::from_json";
  EXPECT_EQ(lines[0].function, fn);
  // Members are read in declaration order.
  EXPECT_EQ(lines[0].message.rfind("Failed to convert value of [version] from json to type, error:", 0), 0u)
      << lines[0].message;
  EXPECT_EQ(lines[1].function, fn);
  EXPECT_EQ(lines[1].message.rfind("Failed to convert value of [enable_toast] from json to type, error:", 0), 0u);
  // start_time belongs to a nested list entry, yet its line carries the name of the enclosing
  // message.
  EXPECT_EQ(lines[2].function, "Nerith::Base::ApiMessage::GetNotificationMessage::from_json");
  EXPECT_EQ(lines[2].message.rfind("Failed to convert value of [start_time] from json", 0), 0u);
  EXPECT_EQ(lines[3].function, "Nerith::Base::ApiMessage::GetNotificationMessage::from_json");
  EXPECT_EQ(lines[3].message.rfind("Failed to convert value of [notifications] from json", 0), 0u);
  EXPECT_EQ(lines[4].function, "Nerith::Base::from_json");
  EXPECT_EQ(lines[4].message.rfind("Failed to convert value of [retcode] from json", 0), 0u);
}

TEST_F(MessageConversionTest, NonObjectsGiveDefaultsSilently) {
  appconf::CapturedLog log(env.path("log"));
  GetABTestResultMessage::CustomValue entry;
  // Set to a non-default value first, so that the 0 below proves that reading overwrites old
  // contents.
  entry.code = 9;
  from_json(json(7), entry);
  EXPECT_EQ(entry.code, 0);
  EXPECT_EQ(entry.type, 0);
  EXPECT_TRUE(entry.configs.is_null());

  GetNotificationMessage::Response notes;
  // Wrong-typed nested records and the bare 3 are read as default records, so the list still has
  // two entries and nothing is logged.
  from_json(json::parse(R"({"notifications":[{"message_info":"x","red_dot_info":[1]}, 3]})"), notes);
  ASSERT_EQ(notes.notifications.size(), 2u);
  EXPECT_EQ(notes.notifications[0].message_info.title, "");

  UpdaterReportMessage::Response report;
  from_json(json("text"), report);
  EXPECT_EQ(report.retcode, 0);
  EXPECT_TRUE(debugLines(log).empty());
}

TEST_F(MessageConversionTest, IntegerMembersTakeNumbersAndFlags) {
  struct Case {
    json value;
    int32_t code;
  };
  // Fractions are cut toward zero, and integers too wide keep their low 32 bits: 4294967297 is
  // 2^32 + 1 and gives 1, while 0x1FFFFFFFF leaves 32 set bits, which is -1.
  const std::vector<Case> cases = {{json(1000), 1000},     {json(-5), -5},         {json(2.75), 2},
                                   {json(-2.75), -2},      {json(true), 1},        {json(false), 0},
                                   {json(4294967297ll), 1}, {json(0x1FFFFFFFFull), -1}};
  for (const Case& c : cases) {
    GetABTestResultMessage::CustomValue entry;
    from_json(json{{"code", c.value}}, entry);
    EXPECT_EQ(entry.code, c.code) << c.value;
  }
  // A floating-point value far outside the integer range gives 0 and does not stop type from being
  // read.
  GetABTestResultMessage::CustomValue huge;
  from_json(json{{"code", 1e300}, {"type", 2}}, huge);
  EXPECT_EQ(huge.code, 0);
  EXPECT_EQ(huge.type, 2);
}

TEST_F(MessageConversionTest, CustomValueWritesExactlySixMembers) {
  GetABTestResultMessage::CustomValue entry;
  entry.code = 1000;
  entry.type = 2;
  entry.config_id = "c";
  entry.configs = json{{"x", 1}};
  const json out = entry;
  // Compares whole objects, so an added member fails the test, as does leaving out the empty
  // period_id or version.
  EXPECT_EQ(out, json::parse(
                     R"({"code":1000,"type":2,"config_id":"c","period_id":"","version":"","configs":{"x":1}})"));
}

}  // namespace
}  // namespace webapi
