// The six game-information requests against the loopback server: what each
// sends, how each reply and failure is answered, and that every call gets
// its own answer.
#include "Base/DeviceManager.h"
#include "DataCenter/DataCenter.h"
#include "DataCenter/GlobalDataCenter.h"
#include "LogLines.h"
#include "Network/HttpRequestManagerEx.h"
#include "nrtest/EventLoop.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/TempEnv.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <string>
#include <vector>

namespace {

using nr::test::HttpRequestRecord;
using nr::test::HttpRoute;
using nr::test::HttpTestServer;

// One signal as it was received. `type` is not sent by the signal: listen() adds the number of the
// signal it connected, which is the request type the answer belongs to.
struct Answer {
  int type;
  bool result;
  std::string text;
  QStringList games;
  qulonglong seq;
};

// Indexed by request type, 0 to 5, in the same order as the connections in listen(). Type 4 uses
// another path in auth token mode; see ask().
const char* const kPaths[] = {"/api/getGamePlugins", "/api/getGameChannelSDKs", "/api/getGameConfigs",
                              "/api/getGameDeprecatedFileConfigs", "/api/getGamePackages", "/api/getGameBranches"};

// Starts a loopback server and sets the global game ids and cookie for each test. A test builds
// its own manager from settings(), connects it with listen() and reads what came back from
// `answers`.
class GameInfoTest : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    // "b" and "c" have ids and "a" has none, so a request for all three shows what happens to a
    // game without an id.
    DataCenter::SetGameIdsMap(R"({"games":[{"gameSlug":"b","gameId":"22"},{"gameSlug":"c","gameId":"33"}]})");
    GlobalDataCenter::instance()->cookie = "sid=secret-token";
    deviceId = QString::fromStdString(Nerith::Common::StackSingleton<Nerith::Base::DeviceManager>::getInstance().getDeviceId());
  }

  HttpRequestManager::Settings settings(bool authToken = false, bool preview = false) const {
    HttpRequestManager::Settings s;
    s.baseUrl = QString::fromStdString(server.baseUrl());
    s.launcherId = "launcher-7";
    s.channel = "1";
    s.subChannel = "2";
    s.authToken = authToken;
    s.preview = preview;
    return s;
  }

  // The lambdas hold `this` and append to `answers` in the order the signals arrive, so the
  // manager must not outlive the fixture.
  void listen(HttpRequestManager& m) {
    auto add = [this](int type) {
      return [this, type](bool r, const QString& t, const QStringList& g, qulonglong s) {
        answers.push_back({type, r, t.toStdString(), g, s});
      };
    };
    QObject::connect(&m, &HttpRequestManager::onGetGamePlugins, add(0));
    QObject::connect(&m, &HttpRequestManager::onGetGameChannelSDKs, add(1));
    QObject::connect(&m, &HttpRequestManager::onGetGameConfigs, add(2));
    QObject::connect(&m, &HttpRequestManager::onGetGameDeprecatedFileConfigs, add(3));
    QObject::connect(&m, &HttpRequestManager::onGetGamePackages, add(4));
    QObject::connect(&m, &HttpRequestManager::onGetGameBranches, add(5));
  }

  // Returns as soon as n answers are there, so it cannot notice one too many. A test that needs an
  // exact number has to check the size itself.
  bool waitAnswers(size_t n) {
    return nr::test::waitUntil([&] { return answers.size() >= n; }, 10000);
  }

  // Sends one request of `type` whose reply is `route`; its one answer.
  Answer ask(const HttpRequestManager::Settings& s, int type, const HttpRoute& route) {
    // With the auth token on, packages are asked for under a path that is not in kPaths, so the
    // route has to be set there.
    server.route("GET", type == 4 && s.authToken ? "/api/getGamePackagesByAuthToken" : kPaths[type], route);
    return answer(s, type);
  }

  // Sends one request of `type` to s.baseUrl; its one answer.
  Answer answer(const HttpRequestManager::Settings& s, int type) {
    HttpRequestManager m(s, nullptr);
    m.DisableCookies();
    listen(m);
    // Cleared for each call because the table test runs many cases on one fixture; otherwise the
    // wait below would be met by the previous case's answer.
    answers.clear();
    m.SendRequest(type, {"b"}, 9);
    EXPECT_TRUE(waitAnswers(1));
    // Leaves time for a wrong second answer to arrive before the count is checked.
    nr::test::spinFor(20);
    EXPECT_EQ(answers.size(), 1u);
    // EXPECT does not end the function, so an empty list must be handled here; front() on it would
    // be undefined.
    return answers.empty() ? Answer{} : answers.front();
  }

  HttpTestServer server;
  QString deviceId;
  std::vector<Answer> answers;
};

// Sends the expected text through Qt's own writer, so layout and key order match the answer's:
// QJsonObject keeps its keys sorted, and {"b":1,"a":2} comes out with "a" first.
std::string indented(const char* json) {
  return QJsonDocument::fromJson(json).toJson(QJsonDocument::Indented).toStdString();
}

// {"retcode":0,"data":{"a":"xx..."}} one byte over 32 MiB, written in pieces.
void writeHugeReply(const std::string& path) {
  const std::string head = R"({"retcode":0,"data":{"a":")", tail = R"("}})";
  std::ofstream out(path, std::ios::binary);
  out << head;
  const std::string piece(1 << 20, 'x');
  // The wrapping is counted in: head is 26 bytes and tail 3, so 33554433 - 29 = 33554404 bytes of
  // x are left. The loop writes 31 pieces of 1 MiB and the line after it the remaining 1048548.
  long long left = (32LL << 20) + 1 - static_cast<long long>(head.size() + tail.size());
  for (; left >= static_cast<long long>(piece.size()); left -= static_cast<long long>(piece.size())) out << piece;
  out << piece.substr(0, static_cast<size_t>(left)) << tail;
}

TEST_F(GameInfoTest, EachKindSendsItsPathQueryAndHeaders) {
  server.setFallback(HttpRoute::json(R"({"retcode":0,"data":{"k":1}})"));
  HttpRequestManager m(settings(), nullptr);
  m.DisableCookies();
  listen(m);
  // The sequence number is 100 plus the type, so each answer can be matched to its call in
  // whatever order the six arrive.
  for (int type = 0; type < 6; ++type) m.SendRequest(type, {"a", "b", "c"}, 100 + type);
  ASSERT_TRUE(waitAnswers(6));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 6u);
  std::sort(reqs.begin(), reqs.end(), [](auto& x, auto& y) { return x.path < y.path; });
  for (int type = 0; type < 6; ++type) {
    SCOPED_TRACE(type);
    auto it = std::find_if(reqs.begin(), reqs.end(), [&](auto& r) { return r.path == kPaths[type]; });
    ASSERT_NE(it, reqs.end());
    const HttpRequestRecord& r = *it;
    EXPECT_EQ(r.method, "GET");
    // Three games were asked for but only two ids are sent: "a" has no id and is left out of the
    // query. The answer below still lists all three names.
    EXPECT_EQ(r.queryValue("game_ids"), R"(["22","33"])");
    EXPECT_EQ(r.queryValue("launcher_id"), "launcher-7");
    const bool channel = type == 1 || type == 3;
    EXPECT_EQ(r.queryValue("channel"), channel ? "1" : "");
    EXPECT_EQ(r.queryValue("sub_channel"), channel ? "2" : "");
    // The expected value for an absent parameter is the empty string, so the number of parameters
    // is checked too: it tells a missing channel from one sent empty.
    EXPECT_EQ(r.query.size(), channel ? 4u : 2u);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("x-nr-device_id"), deviceId.toStdString());
    EXPECT_FALSE(deviceId.isEmpty());
    EXPECT_FALSE(r.hasHeader("x-nr-preview"));
    EXPECT_FALSE(r.hasHeader("cookie"));
  }
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.type);
    EXPECT_TRUE(a.result);
    EXPECT_EQ(a.games, (QStringList{"a", "b", "c"}));
    EXPECT_EQ(a.seq, static_cast<qulonglong>(100 + a.type));
    // Packages (type 4) hand on the whole reply as it came; the other types hand on only its
    // "data" object, written indented.
    EXPECT_EQ(a.text, a.type == 4 ? std::string(R"({"retcode":0,"data":{"k":1}})") : indented(R"({"k":1})"));
  }
}

TEST_F(GameInfoTest, OtherTypesSendNothingAndAnswerNothing) {
  server.setFallback(HttpRoute::json(R"({"retcode":0,"data":{}})"));
  nr::test::LogLines log(env.makeDir("logs"));
  HttpRequestManager m(settings(), nullptr);
  listen(m);
  m.SendRequest(6, {"b"}, 1);
  m.SendRequest(-1, {"b"}, 2);
  // An empty game list is still a request, sent with "[]" as its ids. Once its answer is in, an
  // answer to type 6 or -1 would have shown up as well.
  m.SendRequest(0, {}, 3);  // marks the end: answered after the two above
  ASSERT_TRUE(waitAnswers(1));
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].seq, 3u);
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].queryValue("game_ids"), "[]");
  EXPECT_TRUE(log.closeAndFind({"[seq: 1]"}).empty());
}

TEST_F(GameInfoTest, PreviewAndAuthTokenModeAddTheirHeaders) {
  server.setFallback(HttpRoute::json(R"({"retcode":0,"data":{}})"));
  HttpRequestManager m(settings(true, true), nullptr);
  m.DisableCookies();
  listen(m);
  m.SendRequest(4, {"b"}, 1);
  m.SendRequest(2, {"b"}, 2);
  ASSERT_TRUE(waitAnswers(2));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("x-nr-preview"), "true");
    // Both requests run in auth token mode, yet only the packages one may carry the cookie.
    // Preview, in contrast, marks both.
    const bool packages = r.path == "/api/getGamePackagesByAuthToken";
    EXPECT_TRUE(packages || r.path == "/api/getGameConfigs") << r.path;
    EXPECT_EQ(r.header("cookie"), packages ? "sid=secret-token" : "");
  }
}

// Packages answer a failure with the text of MakeErrorCode, the other types with "{}". Auth token
// mode changes how packages read a retcode: -403 without it is a success that hands on the reply,
// with it the failure "10001-403-0".
TEST_F(GameInfoTest, RepliesAreAnsweredByKindAndMode) {
  struct Case {
    const char* name;
    int type;
    bool authToken;
    HttpRoute route;
    bool result;
    std::string text;
    bool huge = false;  // the reply is `hugeReply` from the file server
  };
  const std::string pkg403 = R"({"retcode":-403,"message":"expired"})";
  // A 200 whose body breaks off.
  HttpRoute cutShort = HttpRoute::json(R"({"retcode":0,"data":{"a":"0123456789"}})");
  cutShort.dropAfter = 10;
  // A valid reply larger than any game information, streamed from a file so
  // the server makes no copy of it per request.
  const std::string replies = env.makeDir("replies");
  writeHugeReply(replies + "/getGameConfigs");
  // The second name shares the first file's data, so the 32 MiB are written once. The names are
  // the last parts of the two request paths, which lets serveFolder find them below "/api/".
  std::filesystem::create_hard_link(replies + "/getGameConfigs", replies + "/getGamePackages");
  HttpTestServer files;
  ASSERT_TRUE(files.start());
  files.serveFolder("/api/", replies);
  const std::vector<Case> cases = {
      {"configs data", 2, false, HttpRoute::json(R"({"retcode":0,"data":{"b":[1,2],"a":"x"}})"), true, indented(R"({"a":"x","b":[1,2]})")},
      {"configs without data", 2, false, HttpRoute::json(R"({"retcode":0})"), true, indented("{}")},
      {"configs retcode -1", 2, false, HttpRoute::json(R"({"retcode":-1,"data":null})"), false, "{}"},
      {"plugins not JSON", 0, false, HttpRoute::text("<html>"), false, "{}"},
      {"branches array", 5, false, HttpRoute::json("[1]"), false, "{}"},
      {"configs 404", 2, false, HttpRoute::text("no", 404), false, "{}"},
      {"packages -403 without token mode", 4, false, HttpRoute::json(pkg403), true, pkg403},
      {"packages not JSON", 4, false, HttpRoute::text("oops"), false, "-1-0-0"},
      {"packages 404", 4, false, HttpRoute::text("no", 404), false, "3-404-203"},
      {"token -403", 4, true, HttpRoute::json(pkg403), false, "10001-403-0"},
      {"token -100", 4, true, HttpRoute::json(R"({"retcode":-100})"), false, "10002-100-0"},
      {"token retcode 0", 4, true, HttpRoute::json(R"({"retcode":0,"data":{}})"), true, R"({"retcode":0,"data":{}})"},
      {"token not JSON", 4, true, HttpRoute::text("oops"), false, "-1-0-0"},
      {"token HTTP 403", 4, true, HttpRoute::text("denied", 403), false, "10001-403-201"},
      {"packages HTTP 403 without token mode", 4, false, HttpRoute::text("denied", 403), false, "3-403-201"},
      {"configs cut short", 2, false, cutShort, false, "{}"},
      {"packages cut short", 4, false, cutShort, false, "1-200-2"},
      {"configs over 32 MiB", 2, false, {}, false, "{}", true},
      {"packages over 32 MiB", 4, false, {}, false, "5-200-5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequestManager::Settings s = settings(c.authToken);
    // The oversized replies come from the second server. Such a case leaves its route empty and
    // goes through answer(), since ask() would set that route on the first server.
    if (c.huge) s.baseUrl = QString::fromStdString(files.baseUrl());
    const Answer a = c.huge ? answer(s, c.type) : ask(s, c.type, c.route);
    EXPECT_EQ(a.type, c.type);
    EXPECT_EQ(a.result, c.result);
    EXPECT_EQ(a.text, c.text);
    EXPECT_EQ(a.games, QStringList{"b"});
    // The game "b" and the number 9 are the ones answer() sends for every case.
    EXPECT_EQ(a.seq, 9u);
  }
}

// The second and third numbers lose their sign, while the first keeps it, as in "-1-0-0". A second
// number of -100 or -403 also replaces the first: (1, -100, -5) gives "10002-100-5" and (5, -403,
// 0) gives "10001-403-0".
TEST_F(GameInfoTest, ErrorCodeText) {
  EXPECT_EQ(HttpRequestManager::MakeErrorCode(3, 404, 0), "3-404-0");
  EXPECT_EQ(HttpRequestManager::MakeErrorCode(1, -100, -5), "10002-100-5");
  EXPECT_EQ(HttpRequestManager::MakeErrorCode(5, -403, 0), "10001-403-0");
  EXPECT_EQ(HttpRequestManager::MakeErrorCode(-1, 0, 0), "-1-0-0");
  EXPECT_EQ(HttpRequestManager::MakeLogTag({"a", "b"}, 7), " [a,b] [seq: 7] ");
  EXPECT_EQ(HttpRequestManager::MakeLogTag({}, 7), " [] [seq: 7] ");
}

// Two calls of one kind in flight: each answer carries its own call's games
// and sequence number and the reply to its own request.
TEST_F(GameInfoTest, CallsOfOneKindInFlightGetTheirOwnAnswers) {
  // The first call is answered only once the second one has its answer.
  std::promise<void> secondAnswered;
  // A plain future can only be moved; the shared one can be copied into the handler and along with
  // the route.
  std::shared_future<void> second = secondAnswered.get_future().share();
  HttpRoute echo;
  echo.handler = [second](const HttpRequestRecord& r) {
    // Only the call for "b", whose id is 22, is held back. The time limit keeps the server from
    // waiting for good if the second answer never comes.
    if (r.queryValue("game_ids") == R"(["22"])") second.wait_for(std::chrono::seconds(30));
    return HttpRoute::json(R"({"retcode":0,"data":{"ids":)" + r.queryValue("game_ids") + "}}");
  };
  server.route("GET", kPaths[2], echo);
  HttpRequestManager m(settings(), nullptr);
  listen(m);
  m.SendRequest(2, {"b"}, 1);
  m.SendRequest(2, {"c"}, 2);
  // The result is kept and asserted only after the promise is set, so the held request is released
  // even when this wait failed.
  const bool one = waitAnswers(1);
  secondAnswered.set_value();
  ASSERT_TRUE(one);
  // The second call overtakes the first, so an answer matched by order of sending would carry the
  // wrong number here.
  EXPECT_EQ(answers[0].seq, 2u);
  ASSERT_TRUE(waitAnswers(2));
  nr::test::spinFor(20);
  ASSERT_EQ(answers.size(), 2u);
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.seq);
    EXPECT_TRUE(a.result);
    EXPECT_EQ(a.games, a.seq == 1 ? QStringList{"b"} : QStringList{"c"});
    // The handler echoes the ids it was asked for, so the text shows which request's reply ended
    // up in the answer.
    EXPECT_EQ(a.text, indented(a.seq == 1 ? R"({"ids":["22"]})" : R"({"ids":["33"]})"));
  }
}

TEST_F(GameInfoTest, RepliesLeaveNoCookieBehind) {
  HttpRoute set = HttpRoute::json(R"({"retcode":0,"data":{}})");
  set.headers = {{"Set-Cookie", "tracker=1; Path=/"}};
  server.setFallback(set);
  HttpRequestManager m(settings(true), nullptr);
  m.DisableCookies();
  listen(m);
  m.SendRequest(0, {"b"}, 1);
  // The first reply must be in before the next requests go out: only then could a cookie kept from
  // it be sent along.
  ASSERT_TRUE(waitAnswers(1));
  m.SendRequest(0, {"b"}, 2);
  m.SendRequest(4, {"b"}, 3);
  ASSERT_TRUE(waitAnswers(3));
  for (const auto& r : server.requests()) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.header("cookie"), r.path == "/api/getGamePackagesByAuthToken" ? "sid=secret-token" : "");
    // The configured cookie must be the only one: a stored "tracker" must not travel in a second
    // header either.
    EXPECT_LE(r.headerValues("cookie").size(), 1u);
  }
}

TEST_F(GameInfoTest, TheCookieGoesOnlyOverHttpsOrToLoopback) {
  for (auto [url, ok] : std::vector<std::pair<const char*, bool>>{{"https://api.example.com/x", true},
                                                                  {"http://127.0.0.1:8080/x", true},
                                                                  {"http://[::1]/x", true},
                                                                  {"http://localhost/x", true},
                                                                  {"http://api.example.com/x", false},
                                                                  {"http://10.0.0.1/x", false},
                                                                  {"ftp://127.0.0.1/x", false}}) {
    EXPECT_EQ(HttpRequestManager::MaySendCookieTo(QUrl(url)), ok) << url;
  }
}

TEST_F(GameInfoTest, ARedirectToAnotherHostTakesNeitherCookieNorDeviceId) {
  HttpTestServer other;
  ASSERT_TRUE(other.start());
  other.setFallback(HttpRoute::json(R"({"retcode":0,"data":{}})"));
  HttpRoute away = HttpRoute::text("moved", 302);
  away.headers.push_back({"Location", other.baseUrl() + "/collect"});
  // Type 4 in auth token mode carries the cookie and type 2 does not, so the redirect is tried
  // both with and without it.
  for (int type : {4, 2}) {
    const Answer a = ask(settings(true), type, away);
    EXPECT_FALSE(a.result) << type;
  }
  // Has nothing to look at while redirects are not followed. Should one be followed, it names the
  // header that went along, before the count below fails.
  for (const HttpRequestRecord& r : other.requests()) {
    EXPECT_FALSE(r.hasHeader("cookie")) << r.target;
    EXPECT_FALSE(r.hasHeader("x-nr-device_id")) << r.target;
  }
  EXPECT_EQ(other.requestCount(), 0u) << "not followed at all";
}

TEST_F(GameInfoTest, LogLinesTagTheCallAndKeepSecretsOut) {
  server.route("GET", kPaths[5], HttpRoute::json(R"({"retcode":0,"data":{"list":[{"branch":"main","password":"p4ss"}]}})"));
  server.route("GET", "/api/getGamePackagesByAuthToken", HttpRoute::text("down", 503));
  // With no cookie to send, type 4 logs "auth token empty". The request still goes out, which is
  // why its answer is the server's 503 and not an error of its own.
  GlobalDataCenter::instance()->cookie.clear();
  nr::test::LogLines log(env.makeDir("logs"));
  {
    // The inner scope destroys the manager before the log is closed and read, so it can write
    // nothing after that.
    HttpRequestManager m(settings(true), nullptr);
    listen(m);
    m.SendRequest(5, {"a", "b"}, 7);
    m.SendRequest(4, {"c"}, 8);
    ASSERT_TRUE(waitAnswers(2));
  }
  for (const Answer& a : answers) {
    if (a.type == 5) {
      EXPECT_NE(a.text.find("p4ss"), std::string::npos);  // the answer keeps it
    } else {
      EXPECT_EQ(a.text, "3-503-403");
    }
  }
  GlobalDataCenter::instance()->cookie = "sid=secret-token";
  const auto lines = log.close();
  // True when a single line holds all the parts; parts spread over several lines do not count.
  // This ties the tag, the level and the message together.
  auto has = [&](std::initializer_list<std::string> parts) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return l.find(p) != std::string::npos; });
    });
  };
  EXPECT_TRUE(has({"[info]", " [local game info]  [a,b] [seq: 7] request game branch finished: "}));
  EXPECT_TRUE(has({"[error]", " [local game info]  [c] [seq: 8] auth token empty"}));
  EXPECT_TRUE(has({"[error]", " [c] [seq: 8] request game packages error: "}));
  // The branches answer keeps "p4ss" for its caller, but no log line may show it.
  for (const std::string& l : lines) {
    EXPECT_EQ(l.find("p4ss"), std::string::npos) << l;
    EXPECT_EQ(l.find("secret-token"), std::string::npos) << l;
  }
}


// A server's text reaches the log escaped and bounded: a configs reply whose
// message holds a line break and a forged line, a packages reply of 10 MB
// that holds one too, and a branches reply (written indented) each give one
// line.
TEST_F(GameInfoTest, AHostileReplyIsOneEscapedBoundedLineInTheLog) {
  // Has the shape of a log line's own beginning, so it would pass for a real entry if it ever
  // stood at the start of a line.
  const std::string forged = "[2026-12-17 10:00:00.000 +00:00][1:1][info]:(Fake.cpp:1)[Fake] forged";
  // Written as JSON, the line break travels as the escapes \r\n and becomes a real one only when
  // the reply is parsed. In the packages reply below, raw breaks stand between the tokens instead.
  const QJsonObject configs{{"retcode", 1}, {"message", QString::fromStdString("no\r\n" + forged)}};
  server.route("GET", kPaths[2], HttpRoute::json(QJsonDocument(configs).toJson(QJsonDocument::Compact).toStdString()));
  // raw line breaks between the tokens: a forged line after each
  const std::string big =
      "{\"retcode\":0,\r\n\"" + forged + "\":1,\n\"data\":{\"a\":\"" + std::string(10 << 20, 'x') + "\"}}";
  server.route("GET", kPaths[4], HttpRoute::json(big));
  server.route("GET", kPaths[5], HttpRoute::json(R"({"retcode":0,"data":{"note":"b"}})"));
  nr::test::LogLines log(env.makeDir("logs"));
  {
    HttpRequestManager m(settings(), nullptr);
    listen(m);
    m.SendRequest(2, {"b"}, 1);
    m.SendRequest(4, {"b"}, 2);
    m.SendRequest(5, {"b"}, 3);
    ASSERT_TRUE(waitAnswers(3));
  }
  // The three answers may come in any order, so this one is looked up by type.
  const auto packages = std::find_if(answers.begin(), answers.end(), [](const Answer& a) { return a.type == 4; });
  ASSERT_NE(packages, answers.end());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 10 MB texts on a mismatch.
  EXPECT_TRUE(packages->text == big) << "the answer keeps the whole reply, size " << packages->text.size();
  const auto lines = log.close();
  size_t bytes = 0;
  for (const std::string& l : lines) {
    bytes += l.size();
    // Each start is what a line would begin with if a break got through: the bare text after the
    // configs message's break, the quoted key and "data" after the two breaks in the packages
    // reply. rfind with position 0 matches only at the very start.
    for (const std::string& start : {forged, "\"" + forged, std::string("\"data\"")})
      EXPECT_NE(l.rfind(start, 0), 0u) << "no forged line: " << l.substr(0, 100);
    EXPECT_NE(l.rfind("    \"note\"", 0), 0u) << "no line of an indented text";
  }
  const auto holding = [&](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  // In a raw string \r\n is four ordinary characters, so this looks for the escaped form. A count
  // of one also shows that the forged text stayed on the line of its own request.
  EXPECT_EQ(holding(R"(request game configs error: retcode 1, message: no\r\n)" + forged), 1);
  EXPECT_EQ(holding(R"(request game packages finished, data: {"retcode":0,\r\n")" + forged + R"(":1,\n"data":{"a":"xxx)"), 1);
  // The cut line gives the size of the whole reply, not of the part that was kept.
  EXPECT_EQ(holding("xxx...(cut, " + std::to_string(big.size()) + " bytes)"), 1);
  EXPECT_EQ(holding(R"(request game branch finished: {\n    "note": "b"\n}\n)"), 1);
  // The limit of 65536 bytes is for all lines together, so the large reply cannot be there in
  // pieces either.
  EXPECT_LT(bytes, 64u << 10) << "the 10 MB reply is not in the log";
}

}  // namespace
