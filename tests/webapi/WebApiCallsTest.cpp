// The fixed web API calls: what each sends and how its reply is read.
#include <chrono>

#include "WebApiFixture.h"

namespace webapi {
namespace {

using Nerith::Base::ApiMessage::GetABTestResultMessage;
using Nerith::Base::ApiMessage::GetBoxResultMessage;
using Nerith::Base::ApiMessage::GetFEPackageMessage;
using Nerith::Base::ApiMessage::GetNotificationMessage;
using Nerith::Base::ApiMessage::UpdaterReportMessage;
using nr::test::HttpRoute;
using Entries = std::vector<GetABTestResultMessage::CustomValue>;

// Runs the fixture's client against its local server. A test registers a canned reply for a path,
// starts the call with an Outcome's callback and timeout, waits, and then reads both the result
// and, in most cases, the request the server recorded. The wait has to come first, because result
// and request exist only once the call has gone through. Results carry the server's retcode as
// their code, or -1 when the reply cannot be read as the expected shape. This helper checks the
// two client headers that the calls have in common.
void expectDefaultHeaders(const nr::test::HttpRequestRecord& request) {
  EXPECT_EQ(request.header("x-nr-app_id"), "launcher-7");
  EXPECT_EQ(request.header("x-nr-client_version"), "3.1.4.15");
}

// The reply holds a complete entry, one with a wrong-typed code and one that is no object. All
// three come back in their positions, the bad ones filled with defaults.
TEST_F(WebApiTest, ABTestResultPostsSignedRequestAndReadsEntries) {
  server.route("POST", "/abtest/result",
               HttpRoute::json(R"({"retcode":0,"message":"ok","data":[
                 {"code":1000,"type":2,"config_id":"c1","period_id":"p1","version":"v1","configs":{"x":1}},
                 {"code":"1000"}, 7]})"));
  Outcome<Entries> out;
  client.getABTestResult("app-1", "sign-abc", "user-9", "scene-3", "exp-5", {{"a", "1"}}, out.callback(),
                         out.timeout());
  ASSERT_TRUE(out.wait());
  // Exactly one result must arrive, so a callback that runs twice fails here.
  ASSERT_EQ(out.results, 1);
  EXPECT_EQ(out.result->code, 0);
  EXPECT_EQ(out.result->message, "ok");
  const Entries& entries = out.result->response;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].code, 1000);
  EXPECT_EQ(entries[0].type, 2);
  EXPECT_EQ(entries[0].config_id, "c1");
  EXPECT_EQ(entries[0].period_id, "p1");
  EXPECT_EQ(entries[0].version, "v1");
  EXPECT_EQ(entries[0].configs, json({{"x", 1}}));
  // The text "1000" is not parsed into a number, so code keeps its default.
  EXPECT_EQ(entries[1].code, 0);
  EXPECT_EQ(entries[2].code, 0);
  EXPECT_TRUE(entries[2].configs.is_null());

  const auto request = onlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/abtest/result");
  EXPECT_TRUE(request.query.empty());
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  expectDefaultHeaders(request);
  // Comparing parsed JSON ignores member order and spacing. The parameter map turns into a list of
  // k/v objects: {"a", "1"} becomes {"k":"a","v":"1"}.
  EXPECT_EQ(json::parse(request.body), json::parse(R"({"app_id":"app-1","app_sign":"sign-abc","uid":"user-9",
      "scene_id":"scene-3","experiment_id":"exp-5","params":[{"k":"a","v":"1"}]})"));
}

TEST_F(WebApiTest, ABTestResultWithoutParamsAndUnreadableData) {
  // With retcode 0 the data must be an array: missing data, an object or a string each give -1.
  // With retcode 5 the data is not looked at, so its wrong type does no harm and the server's code
  // and message are handed on.
  const std::vector<std::pair<std::string, int>> replies = {
      {R"({"retcode":0})", -1},
      {R"({"retcode":0,"data":{"code":1000}})", -1},
      {R"({"retcode":0,"data":"x"})", -1},
      {R"({"retcode":5,"message":"m","data":"not read"})", 5},
  };
  for (const auto& [body, code] : replies) {
    server.route("POST", "/abtest/result", HttpRoute::json(body));
    // The server keeps its records between rounds, and onlyRequest below expects just the one from
    // this round.
    server.clearRequests();
    Outcome<Entries> out;
    client.getABTestResult("", "", "", "", "", {}, out.callback(), out.timeout());
    ASSERT_TRUE(out.wait()) << body;
    EXPECT_EQ(out.result->code, code) << body;
    EXPECT_TRUE(out.result->response.empty()) << body;
    // A reply that cannot be read gets a message made by the client, while a server error keeps
    // the server's own text.
    if (code == -1) {
      EXPECT_EQ(out.result->message.rfind("Response Error:", 0), 0u) << out.result->message;
    } else {
      EXPECT_EQ(out.result->message, "m");
    }
    // Empty arguments are sent as empty strings and an empty list, not left out.
    EXPECT_EQ(json::parse(onlyRequest().body),
              json::parse(R"({"app_id":"","app_sign":"","uid":"","scene_id":"","experiment_id":"","params":[]})"));
  }
}

// vals is handed on as raw JSON, so its members may be of mixed types, here a string and a number.
TEST_F(WebApiTest, BoxResultAsksForTheLauncherAndHandsOnVals) {
  server.route("GET", "/box/vals", HttpRoute::json(R"({"retcode":0,"data":{"vals":{"k":"v","n":3}}})"));
  Outcome<GetBoxResultMessage::Response> out;
  client.getBoxResult(out.callback(), out.timeout());
  ASSERT_TRUE(out.wait());
  EXPECT_EQ(out.result->code, 0);
  EXPECT_EQ(out.result->response.vals, json({{"k", "v"}, {"n", 3}}));
  const auto request = onlyRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/box/vals");
  // The caller passes no arguments; the launcher item is added by the call itself.
  EXPECT_EQ(request.query, items({{"launcher", "morrow-kestin"}}));
  EXPECT_TRUE(request.body.empty());
  expectDefaultHeaders(request);

  // Missing vals is no error: the code stays 0 and vals is null. This differs from the A/B test
  // call, where missing data gives -1.
  server.route("GET", "/box/vals", HttpRoute::json(R"({"retcode":0,"data":{}})"));
  Outcome<GetBoxResultMessage::Response> none;
  client.getBoxResult(none.callback(), none.timeout());
  ASSERT_TRUE(none.wait());
  EXPECT_EQ(none.result->code, 0);
  EXPECT_TRUE(none.result->response.vals.is_null());
}

TEST_F(WebApiTest, FEPackageQueryAndReply) {
  // The member extra is unknown to the record and must not disturb the reading of the others.
  server.route("GET", "/api/getFEPackage",
               HttpRoute::json(R"({"retcode":0,"message":"","data":{"url":"u","version":"1.2","build_version":"b7",
                 "type":"full","enable_toast":true,"extra":1}})"));
  Outcome<GetFEPackageMessage::Response> out;
  client.getFEPackage("launcher-7", out.callback(), out.timeout());
  ASSERT_TRUE(out.wait());
  EXPECT_EQ(out.result->code, 0);
  const auto& r = out.result->response;
  EXPECT_EQ(r.url, "u");
  EXPECT_EQ(r.version, "1.2");
  EXPECT_EQ(r.build_version, "b7");
  EXPECT_EQ(r.type, "full");
  EXPECT_TRUE(r.enable_toast);
  const auto request = onlyRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/api/getFEPackage");
  EXPECT_EQ(request.query, items({{"launcher_id", "launcher-7"}}));
  expectDefaultHeaders(request);

  // An empty id is still sent; a server error leaves the record at defaults.
  server.clearRequests();
  server.route("GET", "/api/getFEPackage", HttpRoute::json(R"({"retcode":3,"data":{"url":"u"}})"));
  Outcome<GetFEPackageMessage::Response> empty;
  client.getFEPackage("", empty.callback(), empty.timeout());
  ASSERT_TRUE(empty.wait());
  EXPECT_EQ(empty.result->code, 3);
  // The reply did carry a url, but with a retcode other than 0 its data is not read into the
  // record.
  EXPECT_TRUE(empty.result->response.url.empty());
  EXPECT_EQ(onlyRequest().query, items({{"launcher_id", ""}}));
}

// A 200 reply that is no envelope fails every call, also those whose
// response reads anything as its defaults.
TEST_F(WebApiTest, RepliesThatAreNotJsonObjectsFailTheFixedCalls) {
  // The first four bodies are valid JSON but not objects, and the last two do not parse at all.
  // Both kinds must end the same way.
  const struct {
    const char* name;
    const char* body;
  } cases[] = {
      {"array", "[1,2]"}, {"null", "null"}, {"number", "42"}, {"string", "\"x\""},
      {"not json", "<html>busy</html>"}, {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("GET", "/box/vals", HttpRoute::json(c.body));
    server.route("GET", "/api/getFEPackage", HttpRoute::json(c.body));
    // Both calls are started before either is waited for, so each needs an Outcome of its own.
    Outcome<GetBoxResultMessage::Response> box;
    client.getBoxResult(box.callback(), box.timeout());
    Outcome<GetFEPackageMessage::Response> fe;
    client.getFEPackage("launcher-7", fe.callback(), fe.timeout());
    ASSERT_TRUE(box.wait());
    ASSERT_TRUE(fe.wait());
    EXPECT_EQ(box.results, 1);
    // The code matters most here: a record filled with defaults has retcode 0 and would pass for a
    // success with an empty response.
    EXPECT_EQ(box.result->code, -1);
    EXPECT_EQ(box.result->message.rfind("Response Error:", 0), 0u) << box.result->message;
    EXPECT_TRUE(box.result->response.vals.is_null());
    EXPECT_EQ(fe.results, 1);
    EXPECT_EQ(fe.result->code, -1);
    EXPECT_EQ(fe.result->message.rfind("Response Error:", 0), 0u) << fe.result->message;
    EXPECT_TRUE(fe.result->response.url.empty());
  }
}

// The first notification fills the nested records, the second is an empty object and the third is
// a number. The last two must still appear in the list as default records.
TEST_F(WebApiTest, NotificationsQueryAndNestedReply) {
  server.route("GET", "/api/getNotification", HttpRoute::json(R"({"retcode":0,"data":{"notifications":[
      {"end_time":"2027-01-01","notification_id":"n1","start_time":"2026-12-01","status":"on","type":"banner",
       "message_info":{"content":"c","content_image":{"link":"l","url":"iu"},"game":{"slug":"g","id":"9"},
                       "header_icon":{"hover_url":"h","link":"hl","url":"hu"},"jump_type":"web",
                       "jump_url":"ju","msg_tmpl":"t1","title":"T"},
       "red_dot_info":{"game":{"slug":"b","id":3}}},
      {}, 7]}})"));
  Outcome<GetNotificationMessage::Response> out;
  client.getNotifications("launcher-7", "de-de", "all", out.callback(), out.timeout());
  ASSERT_TRUE(out.wait());
  EXPECT_EQ(out.result->code, 0);
  const auto& list = out.result->response.notifications;
  ASSERT_EQ(list.size(), 3u);
  const auto& n = list[0];
  EXPECT_EQ(n.end_time, "2027-01-01");
  EXPECT_EQ(n.notification_id, "n1");
  EXPECT_EQ(n.start_time, "2026-12-01");
  EXPECT_EQ(n.status, "on");
  EXPECT_EQ(n.type, "banner");
  EXPECT_EQ(n.message_info.content, "c");
  EXPECT_EQ(n.message_info.content_image.link, "l");
  EXPECT_EQ(n.message_info.content_image.url, "iu");
  EXPECT_EQ(n.message_info.game.slug, "g");
  EXPECT_EQ(n.message_info.game.id, "9");
  EXPECT_EQ(n.message_info.header_icon.hover_url, "h");
  EXPECT_EQ(n.message_info.header_icon.link, "hl");
  EXPECT_EQ(n.message_info.header_icon.url, "hu");
  EXPECT_EQ(n.message_info.jump_type, "web");
  EXPECT_EQ(n.message_info.jump_url, "ju");
  EXPECT_EQ(n.message_info.msg_tmpl, "t1");
  EXPECT_EQ(n.message_info.title, "T");
  EXPECT_EQ(n.red_dot_info.game.slug, "b");
  // The id arrives as the number 3 and is not turned into text, so it stays empty, while the slug
  // beside it is kept.
  EXPECT_EQ(n.red_dot_info.game.id, "");
  EXPECT_EQ(list[1].notification_id, "");
  EXPECT_EQ(list[2].message_info.title, "");

  const auto request = onlyRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/api/getNotification");
  // The call takes the launcher id before the language, so this also catches the two being
  // swapped.
  EXPECT_EQ(request.query, items({{"language", "de-de"}, {"launcher_id", "launcher-7"}, {"type", "all"}}));
  expectDefaultHeaders(request);
}

TEST_F(WebApiTest, UpdaterReportPostsStepWithFirstHeaderValue) {
  server.route("POST", "/updater/report",
               HttpRoute::json(R"({"retcode":0,"message":"","data":{"retcode":12,"message":"noted"}})"));
  Outcome<UpdaterReportMessage::Response> out;
  // The key x-a appears twice. A multimap keeps equal keys in insertion order, so "1" is the first
  // value and the one expected on the wire.
  const std::multimap<std::string, std::string> headers = {{"x-a", "1"}, {"x-a", "2"}, {"x-b", "B"}};
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  client.updaterReport(7, 2, headers, out.callback(), out.timeout());
  // Taken when the call returns, before waiting for the reply, so the reported time has to fall
  // within the call itself and not at some later point.
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(out.wait());
  EXPECT_EQ(out.result->code, 0);
  // This retcode comes from inside data and is separate from the envelope's: 12 here does not make
  // the call fail, since the outer retcode is 0.
  EXPECT_EQ(out.result->response.retcode, 12);
  EXPECT_EQ(out.result->response.message, "noted");

  const auto request = onlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/updater/report");
  EXPECT_TRUE(request.query.empty());
  // headerValues gives all values sent under the name, so a single element proves that "2" was
  // dropped.
  EXPECT_EQ(request.headerValues("x-a"), std::vector<std::string>{"1"});
  EXPECT_EQ(request.header("x-b"), "B");
  expectDefaultHeaders(request);
  const json body = json::parse(request.body);
  // Fixes the body to strategy_id, step and time; another member would fail here.
  ASSERT_EQ(body.size(), 3u);
  EXPECT_EQ(body["strategy_id"], 7);
  EXPECT_EQ(body["step"], 2);
  // The time must be a whole, non-negative JSON number; text or a fraction fails. It counts
  // seconds since the epoch, like the two bounds it is compared with.
  ASSERT_TRUE(body["time"].is_number_unsigned());
  EXPECT_GE(body["time"].get<int64_t>(), before);
  EXPECT_LE(body["time"].get<int64_t>(), after);
}

}  // namespace
}  // namespace webapi
