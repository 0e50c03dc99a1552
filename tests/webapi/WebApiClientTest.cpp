// Request and reply machinery of the web API client: member encoding,
// default headers, the reply envelope, failures, time-outs, life cycle and
// the owning thread.
#include <QThread>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "Common/Version.h"
#include "WebApiFixture.h"

namespace webapi {
namespace {

using Nerith::Common::HttpMethod;
using nr::test::HttpRoute;

// One object serves as headers and as query, so each member is checked in both places. Strings go
// out bare, without JSON quotes, and the other types as their compact JSON text: true, 5, null,
// [1,"two"]. The query list is compared in order, so a_flag has to arrive before b_num although
// the source lists b_num first; inside o_obj, j likewise comes before k.
TEST_F(WebApiTest, HeaderAndQueryMembersGoOutAsTextAndQueryInKeyOrder) {
  server.route("GET", "/echo", HttpRoute::json(R"({"retcode":0,"data":"ok"})"));
  // nlohmann reads a brace list as an object when each element is itself a pair that starts with a
  // string. That makes o_obj an object, while {1, "two"} has no such pairs and becomes an array.
  const json members = {{"b_num", 5},   {"a_flag", true},       {"n_null", nullptr},
                        {"o_obj", {{"k", 1}, {"j", "x"}}}, {"s_str", "plain text"}, {"f_arr", {1, "two"}}};
  Outcome<std::string> out;
  client.SendApiMessage<std::string>("/echo", HttpMethod::GET, members, members, json(), out.callback(),
                                     out.timeout(), 20000);
  ASSERT_TRUE(out.wait());
  ASSERT_EQ(out.results, 1);
  EXPECT_EQ(out.result->code, 0);
  EXPECT_EQ(out.result->response, "ok");

  const auto request = onlyRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/echo");
  EXPECT_EQ(request.query, items({{"a_flag", "true"},
                                  {"b_num", "5"},
                                  {"f_arr", "[1,\"two\"]"},
                                  {"n_null", "null"},
                                  {"o_obj", "{\"j\":\"x\",\"k\":1}"},
                                  {"s_str", "plain text"}}));
  EXPECT_EQ(request.header("b_num"), "5");
  EXPECT_EQ(request.header("a_flag"), "true");
  EXPECT_EQ(request.header("n_null"), "null");
  EXPECT_EQ(request.header("o_obj"), "{\"j\":\"x\",\"k\":1}");
  EXPECT_EQ(request.header("s_str"), "plain text");
  // The fifth argument is a null json, and a null body must send no bytes at all, not the text
  // "null".
  EXPECT_TRUE(request.body.empty());
}

TEST_F(WebApiTest, HeaderOrQueryThatIsNotAnObjectGivesNoItems) {
  server.route("GET", "/echo", HttpRoute::json(R"({"data":"ok"})"));
  // An array, a null, a string and a number: none has named members, so nothing may be sent for
  // them and nothing may throw.
  for (const json& value : {json::array({"a", "b"}), json(), json("text"), json(3)}) {
    Outcome<std::string> out;
    client.SendApiMessage<std::string>("/echo", HttpMethod::GET, value, value, json(), out.callback(),
                                       out.timeout(), 20000);
    // Each pass has to finish before the next, because the callbacks point at this pass's Outcome,
    // which is destroyed at the closing brace.
    ASSERT_TRUE(out.wait()) << value;
  }
  const auto all = server.requests();
  ASSERT_EQ(all.size(), 4u);
  for (const auto& request : all) {
    EXPECT_TRUE(request.query.empty()) << request.target;
    // An array walked like an object would give its indexes as names, so "0" is the name that
    // would show up.
    EXPECT_FALSE(request.hasHeader("0"));
    // The target is the path with its query, so this also rules out a lone "?" left behind by an
    // empty query.
    EXPECT_EQ(request.target, "/echo");
  }
}

TEST_F(WebApiTest, DefaultHeadersIdentifyTheLauncherWithoutEmptyOrPreviewValues) {
  server.route("GET", "/echo", HttpRoute::json(R"({"data":"ok"})"));
  Outcome<std::string> out;
  client.requestGameApi("/echo", HttpMethod::GET, "", {}, {}, out.callback(), out.timeout(), 20000);
  ASSERT_TRUE(out.wait());
  const auto request = onlyRequest();
  EXPECT_EQ(request.header("x-nr-app_id"), "launcher-7");
  EXPECT_EQ(request.header("x-nr-client_version"), "3.1.4.15");
  // The literal above pins the four-part format; this line ties it to the version function, so a
  // version bump has to change the literal too.
  EXPECT_EQ(request.header("x-nr-client_version"), Nerith::Common::GetAppVersion().str());
  EXPECT_EQ(request.headerValues("x-nr-language"), std::vector<std::string>{"en-us"});
  const std::string deviceId =
      Nerith::Common::StackSingleton<Nerith::Base::DeviceManager>::getInstance().getDeviceId();
  // Checked before the comparison below, since an empty id on both sides would otherwise prove
  // nothing about the header.
  ASSERT_FALSE(deviceId.empty());
  EXPECT_EQ(request.headerValues("x-nr-device_id"), std::vector<std::string>{deviceId});
  // No fingerprint library beside the test: no fingerprint header.
  EXPECT_FALSE(request.hasHeader("x-nr-device_fp"));
  EXPECT_FALSE(request.hasHeader("x-nr-preview"));
  // headerValues returns every occurrence, so a size of 1 shows that the default is sent once and
  // not doubled.
  EXPECT_EQ(request.headerValues("x-nr-app_id").size(), 1u);
}

TEST_F(WebApiTest, LanguageSwitchReplacesLanguageHeader) {
  server.route("GET", "/echo", HttpRoute::json(R"({"data":"ok"})"));
  auto& languageManager = Nerith::Common::HeapSingleton<Nerith::Base::LanguageManager>::getInstance();
  auto& settings = Nerith::Common::StackSingleton<Nerith::Base::UserSettingManager>::getInstance();
  // As a host does: store the chosen language, then switch to it.
  auto switchTo = [&](const std::string& language) {
    // The setting must be stored before the switch, because the header is taken from the setting
    // and not from the language manager's table. In the opposite order the refresh would still
    // find the old language.
    settings.language(language);
    return languageManager.switchLanguage(language, true);
  };
  auto languageOfNextRequest = [&]() {
    // onlyRequest expects exactly one recorded request, so those of earlier rounds have to go
    // first.
    server.clearRequests();
    Outcome<std::string> out;
    client.requestGameApi("/echo", HttpMethod::GET, "", {}, {}, out.callback(), out.timeout(), 20000);
    EXPECT_TRUE(out.wait());
    return onlyRequest().headerValues("x-nr-language");
  };
  EXPECT_EQ(languageOfNextRequest(), std::vector<std::string>{"en-us"});
  ASSERT_EQ(switchTo("fr-fr"), "fr-fr");
  EXPECT_EQ(languageOfNextRequest(), std::vector<std::string>{"fr-fr"});
  // Initialized again: one listener, fresh headers.
  client.initialize(server.baseUrl());
  ASSERT_EQ(switchTo("it-it"), "it-it");
  EXPECT_EQ(languageOfNextRequest(), std::vector<std::string>{"it-it"});
  // Stopped: the listener is gone, a switch touches nothing.
  client.unintialize();
  EXPECT_EQ(switchTo("en-us"), "en-us");
}

// SetUp puts "en-us" in both the language manager and the setting. Here the setting alone changes
// and switchLanguage is not called, so the two disagree, and the header shows which one the client
// reads while initializing.
TEST_F(WebApiTest, LanguageHeaderFollowsTheSettingNotTheTranslationTable) {
  server.route("GET", "/echo", HttpRoute::json(R"({"data":"ok"})"));
  auto& settings = Nerith::Common::StackSingleton<Nerith::Base::UserSettingManager>::getInstance();
  settings.language("de-de");
  // The translation table still holds "en-us"; a new client reads the stored setting.
  client.initialize(server.baseUrl());
  Outcome<std::string> out;
  client.requestGameApi("/echo", HttpMethod::GET, "", {}, {}, out.callback(), out.timeout(), 20000);
  ASSERT_TRUE(out.wait());
  EXPECT_EQ(onlyRequest().headerValues("x-nr-language"), std::vector<std::string>{"de-de"});
}

TEST_F(WebApiTest, PreviewModeAddsPreviewHeader) {
  // The variable has to be set before the configuration is loaded, as that is when it is read. It
  // can be removed straight afterwards: the loaded model keeps the flag, which the assertion below
  // confirms.
  setenv(previewVariable(), "1", 1);
  loadConfig();
  unsetenv(previewVariable());
  ASSERT_TRUE(Nerith::Base::AppConfigManager::model().App.preview);
  // SetUp initialized the client from a configuration without preview, so its default headers must
  // be built again to pick up the flag.
  client.initialize(server.baseUrl());
  server.route("GET", "/echo", HttpRoute::json(R"({"data":"ok"})"));
  Outcome<std::string> out;
  client.requestGameApi("/echo", HttpMethod::GET, "", {}, {}, out.callback(), out.timeout(), 20000);
  ASSERT_TRUE(out.wait());
  EXPECT_EQ(onlyRequest().header("x-nr-preview"), "true");
  // The model is reached through a static accessor and outlives the test, so a load without the
  // variable replaces the preview configuration.
  loadConfig();
}

// Two rules meet here. addHeader on a name already present appends with a comma, so "a" then "b"
// gives "a,b"; an empty value adds no trailing comma and an empty name is ignored. A header passed
// with a request instead replaces the default of that name, so the server sees one value,
// "override", and not "launcher-7,override".
TEST_F(WebApiTest, AddHeaderJoinsValuesAndRequestHeaderReplacesDefault) {
  server.route("GET", "/echo", HttpRoute::json(R"({"data":"ok"})"));
  client.addHeader("x-extra", "a");
  client.addHeader("x-extra", "b");
  client.addHeader("x-extra", "");
  client.addHeader("", "ignored");
  client.addHeader("x-gone", "1");
  client.removeHeader("x-gone");
  // Removing a name that was never added has to be harmless.
  client.removeHeader("x-never-set");
  Outcome<std::string> out;
  client.requestGameApi("/echo", HttpMethod::GET, "", {}, {{"x-nr-app_id", "override"}}, out.callback(),
                        out.timeout(), 20000);
  ASSERT_TRUE(out.wait());
  const auto request = onlyRequest();
  EXPECT_EQ(request.headerValues("x-extra"), std::vector<std::string>{"a,b"});
  EXPECT_FALSE(request.hasHeader("x-gone"));
  EXPECT_EQ(request.headerValues("x-nr-app_id"), std::vector<std::string>{"override"});

  // The replacement held for that request only.
  server.clearRequests();
  Outcome<std::string> again;
  client.requestGameApi("/echo", HttpMethod::GET, "", {}, {}, again.callback(), again.timeout(), 20000);
  ASSERT_TRUE(again.wait());
  EXPECT_EQ(onlyRequest().header("x-nr-app_id"), "launcher-7");
}

// One row of the reply table: status and body are what the server sends, while code, message and
// data are what the result callback must receive.
struct EnvelopeCase {
  const char* name;
  int status;
  std::string body;
  int code;
  std::string message;  // exact, or a prefix when prefix is set
  bool prefix;
  std::string data;
};

// The HTTP status decides first: anything but the 200 rows gives the status as code and a "Network
// Error:" message, even when the body holds a good envelope. After that comes the envelope: an
// unreadable one gives -1 with "Response Error:", a non-zero retcode is passed on with the
// server's message and without data, and data is converted when retcode is 0 or absent.
TEST_F(WebApiTest, ReplyEnvelopeTable) {
  // Numeric retcodes are narrowed to int: 2.9 loses its fraction and becomes 2, and 4294967299,
  // which is 2^32 + 3, keeps its low 32 bits and becomes 3. Code -1 can come from the server or
  // from a failed conversion, and the message tells them apart. A 202 is not a network failure, so
  // no description exists and the text after the prefix is null, where a 404 has a quoted string.
  // Replies nested 100000 deep must end as ordinary failures and not exhaust the stack.
  const std::vector<EnvelopeCase> cases = {
      {"success", 200, R"({"retcode":0,"message":"ok","data":"payload"})", 0, "ok", false, "payload"},
      {"server code keeps data unread", 200, R"({"retcode":7,"message":"m","data":"payload"})", 7, "m", false, ""},
      {"server code -1", 200, R"({"retcode":-1,"message":"bad"})", -1, "bad", false, ""},
      {"no retcode is success", 200, R"({"data":"x"})", 0, "", false, "x"},
      {"string retcode is no success", 200, R"({"retcode":"0","data":"x"})", -1, "Response Error:", true, ""},
      {"null retcode is no success", 200, R"({"retcode":null,"data":"x"})", -1, "Response Error:", true, ""},
      {"reply nested 100000 deep", 200,
       R"({"retcode":0,"data":)" + std::string(100000, '[') + std::string(100000, ']') + "}", -1,
       "Response Error:", true, ""},
      {"http 202 nested 100000 deep", 202, std::string(100000, '[') + std::string(100000, ']'), 202,
       "Network Error:null", false, ""},
      {"true retcode is 1", 200, R"({"retcode":true,"data":"x"})", 1, "", false, ""},
      {"fraction cut", 200, R"({"retcode":2.9,"message":"f"})", 2, "f", false, ""},
      {"low 32 bits", 200, R"({"retcode":4294967299})", 3, "", false, ""},
      {"message of wrong type", 200, R"({"retcode":0,"message":5,"data":"x"})", 0, "", false, "x"},
      {"data not convertible", 200, R"({"retcode":0,"data":{"a":1}})", -1, "Response Error:", true, ""},
      {"no data", 200, R"({"retcode":0})", -1, "Response Error:", true, ""},
      {"envelope not an object", 200, R"([1,2])", -1, "Response Error:", true, ""},
      {"body not json", 200, "<html>busy</html>", -1, "Response Error:", true, ""},
      {"empty body", 200, "", -1, "Response Error:", true, ""},
      {"http 404", 404, "missing", 404, "Network Error:\"", true, ""},
      {"http 500 with envelope", 500, R"({"retcode":0,"data":"x"})", 500, "Network Error:\"", true, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const EnvelopeCase& c = cases[i];
    // A path per row keeps the routes apart, so a row cannot be answered with the body of another.
    const std::string path = "/case" + std::to_string(i);
    server.route("GET", path, HttpRoute::json(c.body, c.status));
    Outcome<std::string> out;
    client.requestGameApi(path, HttpMethod::GET, "", {}, {}, out.callback(), out.timeout(), 20000);
    // The row name is printed with each check, as the loop would otherwise hide which reply
    // failed.
    ASSERT_TRUE(out.wait()) << c.name;
    ASSERT_EQ(out.results, 1) << c.name;
    EXPECT_EQ(out.timeouts, 0) << c.name;
    EXPECT_EQ(out.result->code, c.code) << c.name;
    if (c.prefix) {
      // rfind with start position 0 can match at the very beginning and nowhere else, so a result
      // of 0 means "starts with".
      EXPECT_EQ(out.result->message.rfind(c.message, 0), 0u) << c.name << ": " << out.result->message;
      // The prefix alone is not enough: some description of the error has to follow it.
      EXPECT_GT(out.result->message.size(), c.message.size()) << c.name;
    } else {
      EXPECT_EQ(out.result->message, c.message) << c.name;
    }
    EXPECT_EQ(out.result->response, c.data) << c.name;
  }
}

TEST_F(WebApiTest, NetworkErrorMessageQuotesTheErrorDescription) {
  server.route("GET", "/missing", HttpRoute::text("gone", 404));
  Outcome<std::string> out;
  client.requestGameApi("/missing", HttpMethod::GET, "", {}, {}, out.callback(), out.timeout(), 20000);
  ASSERT_TRUE(out.wait());
  const std::string& m = out.result->message;
  ASSERT_EQ(m.rfind("Network Error:\"", 0), 0u) << m;
  // One JSON string after the prefix.
  const json quoted = json::parse(m.substr(14), nullptr, false);
  ASSERT_TRUE(quoted.is_string()) << m;
  EXPECT_FALSE(quoted.get<std::string>().empty());
}

TEST_F(WebApiTest, NoHttpAnswerGivesHighBitAndNetworkError) {
  // A port nobody listens on: stop a second server after taking its port.
  nr::test::HttpTestServer closed;
  ASSERT_TRUE(closed.start());
  // This is an absolute URL on another port than the client's base URL, so it must be used as it
  // stands and not be appended to the base.
  const std::string url = closed.baseUrl() + "/x";
  closed.stop();
  Outcome<std::string> out;
  client.requestGameApi(url, HttpMethod::GET, "", {}, {}, out.callback(), out.timeout(), 20000);
  ASSERT_TRUE(out.wait());
  ASSERT_EQ(out.results, 1);
  // Connection refused is network error 1.
  EXPECT_EQ(static_cast<unsigned>(out.result->code), 0x80000001u);
  EXPECT_EQ(out.result->message.rfind("Network Error:\"", 0), 0u) << out.result->message;
  EXPECT_TRUE(out.result->response.empty());
}

// A request ends in one of two ways, with a result or with a time-out, and must not report both.
// The server accepts the request and never answers, so the 300 ms limit has to end it.
TEST_F(WebApiTest, SilentServerCallsOnlyTheTimeoutCallback) {
  HttpRoute hang;
  hang.hang = true;
  server.route("GET", "/hang", hang);
  Outcome<std::string> out;
  client.requestGameApi("/hang", HttpMethod::GET, "", {}, {}, out.callback(), out.timeout(), 300);
  ASSERT_TRUE(out.wait());
  EXPECT_EQ(out.timeouts, 1);
  // wait returns at the first callback. Running the event loop a little longer gives a late result
  // or a second time-out the chance to show up.
  nr::test::spinFor(200);
  EXPECT_EQ(out.results, 0);
  EXPECT_EQ(out.timeouts, 1);
}

// The time-out measures silence, not the whole exchange. The body is 247 bytes long, and at 20 ms
// a byte it takes about 4.9 s, more than twice the 2000 ms limit, yet each new byte starts the
// wait afresh.
TEST_F(WebApiTest, TrickleLongerThanTimeoutStillCompletes) {
  HttpRoute trickle =
      HttpRoute::json(R"({"retcode":0,"data":"slow but steady","pad":")" + std::string(200, 'p') + R"("})");
  trickle.trickleMs = 20;  // about 5 s in all, never more than a few ms without data
  server.route("GET", "/trickle", trickle);
  Outcome<std::string> out;
  client.requestGameApi("/trickle", HttpMethod::GET, "", {}, {}, out.callback(), out.timeout(), 2000);
  ASSERT_TRUE(out.wait(60000));
  EXPECT_EQ(out.timeouts, 0);
  ASSERT_EQ(out.results, 1);
  EXPECT_EQ(out.result->response, "slow but steady");
}

TEST_F(WebApiTest, UnintializeWithRequestInFlightRunsNoCallback) {
  HttpRoute slow = HttpRoute::json(R"({"data":"late"})");
  slow.delayMs = 300;
  server.route("GET", "/slow", slow);
  Outcome<std::string> out;
  client.requestGameApi("/slow", HttpMethod::GET, "", {}, {}, out.callback(), out.timeout(), 20000);
  Outcome<std::string> hung;
  HttpRoute hang;
  hang.hang = true;
  server.route("GET", "/hang", hang);
  client.requestGameApi("/hang", HttpMethod::GET, "", {}, {}, hung.callback(), hung.timeout(), 200);
  // Both requests must have reached the server before the client stops; otherwise the test would
  // cover requests that were still waiting to be sent.
  ASSERT_TRUE(server.waitForRequests(2, 30000));
  client.unintialize();
  client.unintialize();  // second call does nothing
  // 700 ms is past both the delayed answer at 300 ms and the time-out at 200 ms, so either
  // callback would have run by now if it had survived the stop.
  nr::test::spinFor(700);
  EXPECT_EQ(out.results + out.timeouts, 0);
  EXPECT_EQ(hung.results + hung.timeouts, 0);

  // Requests while stopped are dropped.
  Outcome<std::string> stopped;
  client.requestGameApi("/slow", HttpMethod::GET, "", {}, {}, stopped.callback(), stopped.timeout(), 20000);
  nr::test::spinFor(100);
  EXPECT_EQ(stopped.results + stopped.timeouts, 0);

  // Starting again works as the first time.
  client.initialize(server.baseUrl());
  Outcome<std::string> again;
  client.requestGameApi("/slow", HttpMethod::GET, "", {}, {}, again.callback(), again.timeout(), 20000);
  ASSERT_TRUE(again.wait());
  ASSERT_EQ(again.results, 1);
  EXPECT_EQ(again.result->response, "late");
}

TEST_F(WebApiTest, ReinitializeFromInsideCallbackDropsOtherRequests) {
  server.route("GET", "/fast", HttpRoute::json(R"({"data":"fast"})"));
  HttpRoute slow = HttpRoute::json(R"({"data":"slow"})");
  slow.delayMs = 3000;  // far behind the fast one, however busy the machine
  server.route("GET", "/slow", slow);
  Outcome<std::string> slowOut;
  // The slow request goes first, so it is under way when the fast answer tears the client down.
  client.requestGameApi("/slow", HttpMethod::GET, "", {}, {}, slowOut.callback(), slowOut.timeout(), 20000);
  int fastCalls = 0;
  client.requestGameApi(
      "/fast", HttpMethod::GET, "", {}, {},
      [&](WebApiError, const std::string&, const std::string&) {
        // Counted before initialize, so the wait below sees the call even though the rest of this
        // callback runs after its client is gone.
        ++fastCalls;
        client.initialize(server.baseUrl());  // deletes the client this callback came from
      },
      [] {}, 20000);
  ASSERT_TRUE(nr::test::waitUntil([&] { return fastCalls == 1; }, 30000));
  nr::test::spinFor(3500);  // past the slow answer
  // Dropped means neither callback runs: the request is not reported as failed or timed out
  // either.
  EXPECT_EQ(slowOut.results + slowOut.timeouts, 0);
  Outcome<std::string> after;
  client.requestGameApi("/fast", HttpMethod::GET, "", {}, {}, after.callback(), after.timeout(), 20000);
  ASSERT_TRUE(after.wait());
  EXPECT_EQ(after.result->response, "fast");
}

// Calls may come from any thread, but the sending and the callbacks belong to the thread that owns
// the client. Callers can therefore touch their own state in a callback without locks, as
// sendThreads and callbackThread do here.
TEST_F(WebApiTest, RequestFromAnotherThreadIsSentAndAnsweredOnOwningThread) {
  server.route("GET", "/echo", HttpRoute::json(R"({"data":"ok"})"));
  QThread* const owner = QThread::currentThread();
  std::vector<QThread*> sendThreads;
  // The probe records the thread at the moment of sending, which the server's record cannot show.
  client.setSendProbe([&](const std::string&) { sendThreads.push_back(QThread::currentThread()); });
  std::atomic<int> results{0};
  QThread* callbackThread = nullptr;
  std::thread worker([&] {
    client.requestGameApi(
        "/echo", HttpMethod::GET, "", {}, {{"x-from", "worker"}},
        [&](WebApiError code, const std::string&, const std::string& data) {
          callbackThread = QThread::currentThread();
          EXPECT_EQ(static_cast<int>(code), 0);
          EXPECT_EQ(data, "ok");
          ++results;
        },
        [] {}, 20000);
    client.addHeader("x-added-by", "worker");
  });
  // The owning thread is blocked here and runs no events, so both calls in the worker have to
  // return without waiting for it. A call that blocked until the owner had handled it would
  // deadlock. The request goes out once waitUntil runs the event loop.
  worker.join();
  ASSERT_TRUE(nr::test::waitUntil([&] { return results.load() == 1; }, 30000));
  ASSERT_EQ(sendThreads.size(), 1u);
  EXPECT_EQ(sendThreads[0], owner);
  EXPECT_EQ(callbackThread, owner);
  EXPECT_EQ(onlyRequest().header("x-from"), "worker");

  // The header added from the worker reached the client on its own thread.
  server.clearRequests();
  Outcome<std::string> next;
  client.requestGameApi("/echo", HttpMethod::GET, "", {}, {}, next.callback(), next.timeout(), 20000);
  ASSERT_TRUE(next.wait());
  EXPECT_EQ(onlyRequest().header("x-added-by"), "worker");
  // The probe stays installed, so the second request adds one entry, this time for a call made on
  // the owning thread itself.
  EXPECT_EQ(sendThreads.size(), 2u);
  EXPECT_EQ(sendThreads[1], owner);
}

// The value 5 stands for a method the client cannot send. The error is thrown to the caller at
// once, so the caller must not expect a callback as well.
TEST_F(WebApiTest, UnsupportedMethodThrowsAndRunsNoCallback) {
  Outcome<std::string> out;
  EXPECT_THROW(client.requestGameApi("/x", static_cast<HttpMethod>(5), "", {}, {}, out.callback(), out.timeout(),
                                     1000),
               std::runtime_error);
  // A callback or request queued before the throw would run only when the event loop does, so it
  // gets 50 ms to appear.
  nr::test::spinFor(50);
  EXPECT_EQ(out.results + out.timeouts, 0);
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(WebApiTest, RequestGameApiSendsBodyAsJsonStringAndFirstQueryValue) {
  server.route("POST", "/game/api", HttpRoute::json(R"({"retcode":0,"message":"fine","data":"answer"})"));
  Outcome<std::string> out;
  // A multimap keeps equal keys in the order of insertion, so the first "k" is "1" and "2" is
  // dropped. A key with an empty value is still sent. The headers below follow the same rule and
  // keep "first", with no joining as in addHeader.
  const std::multimap<std::string, std::string> query = {{"k", "1"}, {"k", "2"}, {"empty", ""}};
  const std::multimap<std::string, std::string> headers = {{"x-h", "first"}, {"x-h", "second"}};
  client.requestGameApi("/game/api", HttpMethod::POST, R"({"a":"b"})", query, headers, out.callback(),
                        out.timeout(), 20000);
  ASSERT_TRUE(out.wait());
  ASSERT_EQ(out.results, 1);
  EXPECT_EQ(out.result->code, 0);
  EXPECT_EQ(out.result->message, "fine");
  EXPECT_EQ(out.result->response, "answer");
  const auto request = onlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/game/api");
  EXPECT_EQ(request.query, items({{"empty", ""}, {"k", "1"}}));
  EXPECT_EQ(request.headerValues("x-h"), std::vector<std::string>{"first"});
  // The body argument is sent as one JSON string, not as the object it contains: {"a":"b"} arrives
  // wrapped in quotes with its inner quotes escaped. A server has to decode it twice to reach the
  // object.
  EXPECT_EQ(request.body, R"("{\"a\":\"b\"}")");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
}

TEST_F(WebApiTest, DownloadFileWritesBodyWithoutDefaultHeaders) {
  server.route("GET", "/files/pkg.bin", HttpRoute::text(std::string(5000, 'z')));
  const std::string target = env.path("downloads.bin");
  // -100 marks "not called yet", since 0 is already the code for success.
  int code = -100;
  client.downloadFile(server.baseUrl() + "/files/pkg.bin", target, [&](int c) { code = c; });
  ASSERT_TRUE(nr::test::waitUntil([&] { return code != -100; }, 30000));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(nr::test::readFile(target), std::string(5000, 'z'));
  const auto request = onlyRequest();
  // Downloads take a full URL and go out without the launcher's identifying headers.
  EXPECT_FALSE(request.hasHeader("x-nr-app_id"));

  // A path that cannot be opened reports before the call returns.
  int failed = -100;
  client.downloadFile(server.baseUrl() + "/files/pkg.bin", env.path("no/such/dir/x.bin"),
                      [&](int c) { failed = c; });
  // No event loop runs between the call and this check, so the callback must have been called from
  // inside downloadFile, before any transfer.
  EXPECT_NE(failed, -100);
  EXPECT_NE(failed, 0);
}

TEST_F(WebApiTest, RepliesOverTheSizeOrTimeBoundFailTheRequest) {
  // The size bound alone first: a busy machine may take its time over it.
  client.setReplyLimits(64 * 1024, 0);
  server.route("GET", "/big", HttpRoute::json(R"({"data":")" + std::string(200 * 1024, 'b') + R"("})"));
  Outcome<std::string> big;
  client.requestGameApi("/big", HttpMethod::GET, "", {}, {}, big.callback(), big.timeout(), 20000);
  ASSERT_TRUE(big.wait());
  ASSERT_EQ(big.results, 1);
  // The top bit marks a failure without a usable HTTP answer, as for a refused connection. The
  // rest, 0x12B, is 299, the same number a download over its bound reports without that bit.
  EXPECT_EQ(static_cast<unsigned>(big.result->code), 0x8000012Bu);
  EXPECT_EQ(big.result->message.rfind("Network Error:", 0), 0u) << big.result->message;

  // Never silent for long, but never done: the whole exchange ends it.
  client.setReplyLimits(64 * 1024, 1500);
  HttpRoute trickle = HttpRoute::json(R"({"data":")" + std::string(300, 't') + R"("})");
  trickle.trickleMs = 50;
  server.route("GET", "/trickle", trickle);
  Outcome<std::string> slow;
  client.requestGameApi("/trickle", HttpMethod::GET, "", {}, {}, slow.callback(), slow.timeout(), 20000);
  ASSERT_TRUE(slow.wait());
  EXPECT_EQ(slow.timeouts, 1);
  EXPECT_EQ(slow.results, 0);
}

TEST_F(WebApiTest, DownloadOverTheBoundFailsAndLeavesNoFile) {
  client.setMaxDownloadBytes(64 * 1024);
  server.route("GET", "/files/big.bin", HttpRoute::text(std::string(300 * 1024, 'z')));
  const std::string target = env.path("big.bin");
  int code = -100;
  client.downloadFile(server.baseUrl() + "/files/big.bin", target, [&](int c) { code = c; });
  ASSERT_TRUE(nr::test::waitUntil([&] { return code != -100; }, 30000));
  // A download reports the plain number 299, without the top bit that the request callbacks carry.
  EXPECT_EQ(code, 299);
  // A file cut off at the bound must not stay on disk, where it could be taken for a complete
  // download.
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace webapi
