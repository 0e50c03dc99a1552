/*
 * Runs whole fingerprint refreshes against a loopback TLS server and checks the callback, the
 * registry value, the requests sent and the events reported. The fixture starts the server first,
 * because its address and certificate go into the endpoints file that must exist when the library
 * is loaded. Each test then scripts the two routes, triggers a refresh, waits for the fingerprint
 * callback and reads the results back from the server, the registry and Calls. A table of
 * scenarios covers failures of either request, and the other tests cover oversized stored values,
 * a null event handler and malformed machine data.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "LoadedLibrary.h"
#include "nrplatform/Registry.h"
#include "nrplatform/Utf8.h"
#include "nrtest/HttpTestServer.h"

using fpe2e::Calls;
using nr::test::HttpRoute;
using nr::test::HttpTestServer;
namespace reg = nr::platform::registry;

namespace {

const char* const kListPath = "/device-fp/api/getAttrList";
const char* const kFpPath = "/device-fp/api/getFingerprint";
const char* const kListOk =
    R"({"retcode":0,"message":"ok","data":{"attr_list":["cpuName","engineName","noSuchKey","packageVersion"]}})";
const char* const kFpOk = R"({"retcode":0,"message":"","data":{"device_fp":"svc0123456789abcdef"}})";

std::string stored() {
  reg::Value v;
  std::string text;
  if (reg::queryValue(reg::Hive::CurrentUser, "Software\\CorvaloSDK", "CORVALOSDK_DEVICE_FP", v) != reg::kOk)
    return "<none>";
  reg::stringFromData(v.data, text);
  return text;
}

// A failed ASSERT in this helper returns from the helper only; the calling test goes on.
void store(const std::string& fp) {
  ASSERT_EQ(reg::createKey(reg::Hive::CurrentUser, "Software\\CorvaloSDK"), reg::kOk);
  const auto data = reg::stringData(fp);
  ASSERT_EQ(reg::setValue(reg::Hive::CurrentUser, "Software\\CorvaloSDK", "CORVALOSDK_DEVICE_FP", reg::kSz,
                          data.data(), data.size()),
            reg::kOk);
}

// A loopback device-fp service over TLS and the library pointed at it:
// environment 0 is the service, environment 1 a port nobody answers.
class FpRefresh : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    Calls::instance().reset();
    ASSERT_TRUE(server.start());
    env.writeFile("service.pem", server.certificatePem());
    // The keys under hosts are the environment numbers passed to config(); 2 is a plain http
    // address, used by the PlainHttpHostIsNotTaken scenario. The caFile path steps out of the app
    // folder, where load writes the endpoints file, to the certificate one level up.
    const nlohmann::json endpoints = {
        {"hosts", {{"0", server.baseUrl()}, {"1", "https://127.0.0.1:1"}, {"2", "http://127.0.0.1:1"}}},
        {"caFile", "../service.pem"}};
    ASSERT_TRUE(lib.load(env.path("app"), endpoints.dump()));
    lib.registerHandler(&Calls::onEvent);
  }
  // Sets up, refreshes once and waits for the callback.
  std::string refresh(int environment = 0) {
    DeviceFpConfig c = fpe2e::config(environment);
    lib.setup(&c);
    lib.refresh(&Calls::onRefreshed);
    // ASSERT_TRUE can't be used in a function that returns a value, so after a timeout the code
    // goes on and the return below has to handle an empty list.
    EXPECT_TRUE(Calls::instance().waitForFingerprints(1));
    std::lock_guard<std::mutex> lock(Calls::instance().mutex);
    return Calls::instance().fingerprints.empty() ? "" : Calls::instance().fingerprints[0];
  }
  // Compares the path without its query, so the list request counts here although its target ends
  // in "?platform=3".
  size_t requests(const std::string& path) {
    size_t n = 0;
    for (const auto& r : server.requests())
      if (r.path == path) ++n;
    return n;
  }

  HttpTestServer server{HttpTestServer::Options{true, 0}};
  fpe2e::Library lib;
};

}  // namespace

TEST_F(FpRefresh, OnlineFingerprintFromTheService) {
  server.route("GET", kListPath, HttpRoute::json(kListOk));
  server.route("POST", kFpPath, HttpRoute::json(kFpOk));
  const std::string fp = refresh();
  EXPECT_EQ(fp, "svc0123456789abcdef");
  EXPECT_EQ(stored(), "svc0123456789abcdef");
  // The wait in refresh would also succeed if the callback ran inside lib.refresh, so only the
  // recorded thread id shows that it came from another thread.
  EXPECT_NE(Calls::instance().callbackThreads[0], std::this_thread::get_id());

  const auto all = server.requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].method, "GET");
  EXPECT_EQ(all[0].target, std::string(kListPath) + "?platform=3");
  EXPECT_EQ(all[1].method, "POST");
  // ordered_json keeps the keys in the order they were sent; plain json would sort them and hide a
  // change of order.
  const nlohmann::ordered_json body = nlohmann::ordered_json::parse(all[1].body);
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "seed_id", "seed_time", "platform", "device_fp", "app_name",
                                            "attr_fields"}));
  EXPECT_EQ(body["device_id"], "device-123");
  EXPECT_TRUE(std::regex_match(body["seed_id"].get<std::string>(), std::regex("[0-9a-f]{16}")));
  EXPECT_TRUE(std::regex_match(body["seed_time"].get<std::string>(), std::regex("[0-9]{13}")));
  EXPECT_EQ(body["platform"], "3");
  // Nothing was stored before this test, so the request carries the ten-digit default that
  // generate_default_fp announces.
  EXPECT_TRUE(std::regex_match(body["device_fp"].get<std::string>(), std::regex("[0-9]{10}")));
  EXPECT_EQ(body["app_name"], "QLT_global");
  // The attributes travel as JSON text inside a JSON string, so they need a second parse. Four
  // were asked for and three come back: noSuchKey is left out.
  ASSERT_TRUE(body["attr_fields"].is_string());
  const nlohmann::json fields = nlohmann::json::parse(body["attr_fields"].get<std::string>());
  EXPECT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields["engineName"], "Qt");
  EXPECT_EQ(fields["packageVersion"], "1.2.3");
  EXPECT_TRUE(fields.contains("cpuName"));

  // refresh waits only for the fingerprint callback, and the last events may still be on their
  // way, so wait for the final one before comparing the order.
  ASSERT_TRUE(Calls::instance().waitForEvent("generate_online_fp"));
  EXPECT_EQ(Calls::instance().engineEvents(),
            (std::vector<std::string>{"get_attr_list_start", "get_attr_list_success", "generate_default_fp",
                                      "get_fp_start", "get_fp_success", "generate_online_fp"}));
  // One network event per try, the fingerprint request's first (each try is
  // reported after its handler, and the fingerprint request runs in the
  // list request's handler).
  ASSERT_TRUE(Calls::instance().waitForEvent("network_request", 2));
  std::vector<std::string> urls;
  for (const auto& e : Calls::instance().allEvents()) {
    if (e.name != "network_request") continue;
    EXPECT_EQ(e.code, 0);
    urls.push_back(nlohmann::json::parse(e.extra)["network_url"]);
  }
  EXPECT_EQ(urls, (std::vector<std::string>{server.baseUrl() + kFpPath, server.baseUrl() + kListPath + "?platform=3"}));

  // A later read gives the same value, and the log shows it only shortened.
  char* copy = lib.deviceFp();
  EXPECT_STREQ(copy, "svc0123456789abcdef");
  lib.release(copy);
  const std::string log = nr::test::readFile(nr::test::binDir() + "/logs/debug.log");
  EXPECT_NE(log.find("OnGetFpResponse svc0..."), std::string::npos);
  EXPECT_EQ(log.find("svc0123456789abcdef"), std::string::npos);
}

// One row of the outcome table. The events list leaves out network_request, and the try counts are
// the requests this server saw, so a row aimed at another address expects 0.
struct Scenario {
  const char* name;
  int environment;
  HttpRoute list;
  HttpRoute fp;
  const char* storedBefore;  // "" for none
  const char* fpAfter;       // regex
  std::vector<std::string> events;
  size_t listTries, fpTries;
};

// GoogleTest finds this by argument-dependent lookup and prints the scenario's name in place of
// the raw bytes of the struct.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

HttpRoute dropped() {
  HttpRoute r = HttpRoute::json(kFpOk);
  r.dropAfter = 0;
  return r;
}

// A well-formed fingerprint reply whose fingerprint has `bytes` letters,
// made when asked for.
HttpRoute hugeFingerprint(size_t bytes) {
  HttpRoute r;
  // The table is built when the tests are registered and its rows are copied, so an eager reply
  // would hold 64 MiB in each copy. The size is captured by value because the function has
  // returned by the time the handler runs.
  r.handler = [bytes](const nr::test::HttpRequestRecord&) {
    return HttpRoute::json(R"({"retcode":0,"message":"","data":{"device_fp":")" + std::string(bytes, 'a') + "\"}}");
  };
  return r;
}

// The size of the current user's hive file.
long long hiveBytes() {
  const char* root = std::getenv("NR_PLATFORM_ROOT");
  std::error_code ec;
  const auto size = std::filesystem::file_size(std::string(root ? root : "") + "/registry/HKCU.json", ec);
  return ec ? 0 : static_cast<long long>(size);
}

// FpRefresh already derives from the GoogleTest base class, so only the parameter interface is
// added; TestWithParam would bring in that base a second time.
class FpRefreshOutcome : public FpRefresh, public ::testing::WithParamInterface<Scenario> {};

TEST_P(FpRefreshOutcome, EventsAndStoredFingerprint) {
  const Scenario& s = GetParam();
  // An empty storedBefore leaves the value absent, which is why ListUnavailable is the one row
  // that expects generate_default_fp.
  if (*s.storedBefore) store(s.storedBefore);
  server.route("GET", kListPath, s.list);
  server.route("POST", kFpPath, s.fp);
  const std::string fp = refresh(s.environment);
  // regex_match must cover the whole text, so "[0-9]{11}" rejects the ten-digit 1234567890 and
  // proves that the stored value was replaced.
  EXPECT_TRUE(std::regex_match(fp, std::regex(s.fpAfter))) << fp;
  EXPECT_EQ(stored(), fp);
  // The last event of each outcome, then the whole order.
  ASSERT_TRUE(Calls::instance().waitForEvent(s.events.back()));
  EXPECT_EQ(Calls::instance().engineEvents(), s.events);
  EXPECT_EQ(requests(kListPath), s.listTries);
  EXPECT_EQ(requests(kFpPath), s.fpTries);
  EXPECT_LT(hiveBytes(), 64 * 1024) << "the registry keeps nothing large";
}

// What was stored and how the request failed decide the result. A 429 for the list, or a
// fingerprint of the wrong type or size, replaces the ten-digit value and reports
// generate_failed_fp, while svcissued12345 survives a refusal. Without a list reply even the
// ten-digit value stays; without a fingerprint reply it is replaced, but no generate_failed_fp
// follows. A 503 is tried twice, a 429 once, a dropped connection four times and the 64 MiB reply
// once. Row names become test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, FpRefreshOutcome,
    ::testing::Values(
        Scenario{"ListUnavailable", 0, HttpRoute::text("busy", 503), HttpRoute::json(kFpOk), "", "[0-9]{11}",
                 {"get_attr_list_start", "get_attr_list_failed", "generate_default_fp", "generate_failed_fp"}, 2, 0},
        Scenario{"ListThrottled", 0, HttpRoute::text("later", 429), HttpRoute::json(kFpOk), "1234567890", "[0-9]{11}",
                 {"get_attr_list_start", "get_attr_list_failed", "generate_failed_fp"}, 1, 0},
        Scenario{"ListRefusedKeepsServiceFp", 0, HttpRoute::json(R"({"retcode":7,"message":"bad"})"),
                 HttpRoute::json(kFpOk), "svcissued12345", "svcissued12345",
                 {"get_attr_list_start", "get_attr_list_failed"}, 1, 0},
        Scenario{"ListNoReply", 1, HttpRoute::json(kListOk), HttpRoute::json(kFpOk), "1234567890", "1234567890",
                 {"get_attr_list_start", "get_attr_list_failed"}, 0, 0},
        Scenario{"PlainHttpHostIsNotTaken", 2, HttpRoute::json(kListOk), HttpRoute::json(kFpOk), "1234567890",
                 "1234567890", {"get_attr_list_start", "get_attr_list_failed"}, 0, 0},
        Scenario{"EmptyList", 0, HttpRoute::json(R"({"retcode":0,"data":{"attr_list":[]}})"), HttpRoute::json(kFpOk),
                 "1234567890", "1234567890", {"get_attr_list_start"}, 1, 0},
        Scenario{"FingerprintAsNumber", 0, HttpRoute::json(kListOk),
                 HttpRoute::json(R"({"retcode":0,"data":{"device_fp":12345678901}})"), "1234567890", "[0-9]{11}",
                 {"get_attr_list_start", "get_attr_list_success", "get_fp_start", "get_fp_failed",
                  "generate_failed_fp"},
                 1, 1},
        Scenario{"FingerprintRefusedKeepsServiceFp", 0, HttpRoute::json(kListOk),
                 HttpRoute::json(R"({"retcode":3,"message":"no"})"), "svcissued12345", "svcissued12345",
                 {"get_attr_list_start", "get_attr_list_success", "get_fp_start", "get_fp_failed"}, 1, 1},
        Scenario{"FingerprintNoReply", 0, HttpRoute::json(kListOk), dropped(), "1234567890", "[0-9]{11}",
                 {"get_attr_list_start", "get_attr_list_success", "get_fp_start", "get_fp_failed"}, 1, 4},
        // A reply over its bound is no reply, asked once.
        Scenario{"FingerprintReplyOf64MiB", 0, HttpRoute::json(kListOk), hugeFingerprint(64 << 20), "1234567890",
                 "[0-9]{11}", {"get_attr_list_start", "get_attr_list_success", "get_fp_start", "get_fp_failed"}, 1, 1},
        // A fingerprint over its bound in a reply within it is no fingerprint.
        Scenario{"FingerprintOf10KiB", 0, HttpRoute::json(kListOk), hugeFingerprint(10 << 10), "1234567890",
                 "[0-9]{11}",
                 {"get_attr_list_start", "get_attr_list_success", "get_fp_start", "get_fp_failed",
                  "generate_failed_fp"},
                 1, 1}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST_F(FpRefresh, StoredValuesOverTheBoundAreDroppedWhenRead) {
  // 64 << 10 is 65536 letters. The refresh has to treat such a value as absent, so the body below
  // carries a fresh ten-digit fingerprint and a fresh seed id.
  store(std::string(64 << 10, 'b'));
  ASSERT_EQ(reg::createKey(reg::Hive::CurrentUser, "Software\\CorvaloSDK"), reg::kOk);
  const auto seed = reg::stringData(std::string(64 << 10, 'c'));
  ASSERT_EQ(reg::setValue(reg::Hive::CurrentUser, "Software\\CorvaloSDK", "CORVALOSDK_SEED_ID", reg::kSz, seed.data(),
                          seed.size()),
            reg::kOk);
  server.route("GET", kListPath, HttpRoute::json(kListOk));
  server.route("POST", kFpPath, HttpRoute::json(kFpOk));
  EXPECT_EQ(refresh(), "svc0123456789abcdef");
  const auto all = server.requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_LT(all[1].body.size(), 2048u);
  const nlohmann::json body = nlohmann::json::parse(all[1].body);
  EXPECT_TRUE(std::regex_match(body["device_fp"].get<std::string>(), std::regex("[0-9]{10}")));
  EXPECT_TRUE(std::regex_match(body["seed_id"].get<std::string>(), std::regex("[0-9a-f]{16}")));
  // Each planted value has as many letters as this limit has bytes, so the file can pass only when
  // both were replaced on disk, not merely ignored when read.
  EXPECT_LT(hiveBytes(), 64 * 1024);
}

TEST_F(FpRefresh, SilencedHandlerGetsNothing) {
  server.route("GET", kListPath, HttpRoute::json(kListOk));
  server.route("POST", kFpPath, HttpRoute::json(kFpOk));
  // SetUp has already registered onEvent, so this checks that null replaces an existing handler.
  lib.registerHandler(nullptr);
  EXPECT_EQ(refresh(), "svc0123456789abcdef");
  // Events still queued meet the empty handler too.
  EXPECT_TRUE(Calls::instance().allEvents().empty());
}

TEST_F(FpRefresh, HostileMachineStillPostsAWellFormedBoundedBody) {
  env.makeDir("platform/machine");
  // Neither number can be used as a size: one is negative, and 9007199254740992 kB times 1024 is
  // 2^63 bytes, one more than a signed 64-bit integer holds. Both attributes are expected as "0".
  env.writeFile("platform/machine/proc/meminfo", "MemTotal: -5 kB\nMemAvailable: 9007199254740992 kB\n");
  // 0xC3 opens a two-byte UTF-8 sequence that the newline breaks off, so the name must arrive with
  // U+FFFD (EF BF BD) in its place.
  env.writeFile("platform/machine/proc/sys/kernel/hostname", "h\xC3\n");
  env.writeFile("platform/machine/etc/machine-id", std::string(16 << 20, 'f') + "\n");
  server.route("GET", kListPath,
               HttpRoute::json(R"({"retcode":0,"data":{"attr_list":["memorySize","ramRemain","systemName",)"
                               R"("deviceUID","packageVersion"]}})"));
  server.route("POST", kFpPath, HttpRoute::json(kFpOk));
  // The refresh helper builds its own record, so the steps are repeated here with texts that are
  // not UTF-8: 0xFF never occurs in it, and 0x80 is a continuation byte with nothing before it.
  DeviceFpConfig c = fpe2e::config(0);
  std::strcpy(c.appVersion, "2.0\xFF");
  std::strcpy(c.deviceId, "dev\x80");
  lib.setup(&c);
  lib.refresh(&Calls::onRefreshed);
  ASSERT_TRUE(Calls::instance().waitForFingerprints(1));

  const auto all = server.requests();
  ASSERT_EQ(all.size(), 2u);
  const std::string& posted = all[1].body;
  // Checked on the raw bytes first, because the parser below would throw on malformed UTF-8 and
  // hide the cause.
  EXPECT_TRUE(nr::platform::isValidUtf8(posted.data(), posted.size()));
  EXPECT_LT(posted.size(), 2048u);
  const nlohmann::json body = nlohmann::json::parse(posted);
  EXPECT_EQ(body["device_id"], "dev\xEF\xBF\xBD");
  const nlohmann::json fields = nlohmann::json::parse(body["attr_fields"].get<std::string>());
  EXPECT_EQ(fields["memorySize"], "0");
  EXPECT_EQ(fields["ramRemain"], "0");
  EXPECT_EQ(fields["systemName"], "h\xEF\xBF\xBD");
  // The 16 MiB machine id is cut to its first 256 letters.
  EXPECT_EQ(fields["deviceUID"], std::string(256, 'f'));
  EXPECT_EQ(fields["packageVersion"], "2.0\xEF\xBF\xBD");
  // What the registry keeps is bounded too.
  reg::Value v;
  ASSERT_EQ(reg::queryValue(reg::Hive::CurrentUser, "Software\\CorvaloSDK", "CORVALOSDK_DEVICE_UID", v), reg::kOk);
  // 256 letters and the closing zero make 257 units of two bytes each, 514 bytes in all.
  EXPECT_EQ(v.data.size(), 2u * 257);
}
