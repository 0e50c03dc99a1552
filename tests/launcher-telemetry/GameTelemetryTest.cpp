// The game telemetry events as they reach the telemetry module: the common
// fields, each event's own fields with their types, and the result rules.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Base/DataUploadReport.h"
#include "Common/KVStore.h"
#include "DataCenter/DataCenter.h"
#include "Report/GameTelemetry.h"
#include "ReportFixture.h"
#include "nrtest/EventLoop.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/OwnProcess.h"

namespace {

using nlohmann::json;

// Adds the key-value store to the shared report fixture. Tests first call configure(), then send
// events and read them back through events() as pairs of event name and JSON body, in the order
// they were sent.
class GameTelemetry : public report::ReportTest {
 protected:
  void SetUp() override { ASSERT_TRUE(Nerith::Common::KVStore::initialize(env.makeDir("kv"))); }
  // The store is closed before the base class clears up after itself, the reverse of the order in
  // which things were built.
  void TearDown() override {
    Nerith::Common::KVStore::uninitialize();
    ReportTest::TearDown();
  }

  // A known game: download transaction "tx-1", main branch package "pkg-9".
  static DataCenter* Game(const std::string& slug) {
    // The game info is a copy, so the package id takes effect only through SetGameInfo(). Nothing
    // else is set here; a test that needs a transaction number calls NewDownloadTransaction() or
    // NewRepairTransaction() itself.
    DataCenter* dc = DataCenter::GetDataCenterByGame(QString::fromStdString(slug));
    DataCenterGameInfo info = dc->GetGameInfo();
    info.chunkPackageId = "pkg-9";
    dc->SetGameInfo(info);
    return dc;
  }

  // Gives a null value when nothing was sent, so check for an object before looking up fields in a
  // const copy. The list is held in a local variable to keep its last element alive until it is
  // copied out.
  json lastBody() const {
    const auto e = events();
    return e.empty() ? json() : e.back().second;
  }
};

// The fields every game event shares, written without braces so that a test can put an event's own
// fields behind them and close the object itself.
const char* const kBase = R"("download_transaction_no":"","download_type":"file","game_key":"g1","package_id":"pkg-9")";

// The fail code is filled in whatever the outcome, so ResultRules can see in which cases the event
// passes it on and in which it is dropped.
DownloadTaskReport Task(bool success, bool cancelled) {
  return DownloadTaskReport{"2.0.0", "https://cdn/g.zip", "update", "", "game", "1", "", "", 0, success, cancelled,
                            "8002-0-0"};
}

// Each case pairs one call with the full body expected from it, so an added, missing or retyped
// field fails the test, not only a wrong value.
TEST_F(GameTelemetry, GoldenContentOfEveryEvent) {
  configure();
  Game("g1");
  // One report object feeds both the start and the finish event. It already holds a result and a
  // fail code, and the start event must leave both out.
  const ChunkAppProcessReport app{"main", "guid-1", "b7", "download", "manu_auto_repair", "9003-0-0", "fail"};
  const ChunkDepotProcessReport depot{"main", "guid-1", "b7", "download", "", "c1", "f1", "d-1", "", "success"};
  GameDownloadingReport chunk{"2.0.0", "", "download", "", "chunk", "0", "", "b7", "guid-1", "main", 42, "1024"};
  // Branch, build and package guid are filled in here as well, yet they must not reach the event:
  // only the file type "chunk" brings them along.
  GameDownloadingReport file{"2.0.0", "https://cdn/g.zip", "update", "", "game", "1", "", "b7", "guid-1", "main", 99, "5"};
  // A successful task with a fail code: the end event must not pass the text "ignored" on. The
  // retry count 3 arrives as the text "3" in the package download events and is left out of the
  // zip check event.
  const DownloadTaskReport plugin{"2.0.0", "https://cdn/p.zip", "download", "", "plug", "4", "dx", "t-4", 3, true, false,
                                  "ignored"};
  // Sent twice below, because the download error and the error popup carry the same fields under
  // different event names.
  const DownloadErrorReport error{"2.0.0", "https://cdn/g.zip", "download", "", "game", "1", "", "",
                                  "10002-403-0", "Forbidden", "403", "0", "Server: x", "127.0.0.1"};
  // The calls capture the report objects above by reference, so they must run inside this test,
  // while those objects still exist.
  struct Case {
    const char* event;
    std::function<void()> send;
    const char* own;  // fields beyond the common ones, keys in byte order
  };
  const std::string e = "";
  // Pay attention to the types when adding a case: the flush time 1234 arrives as the text "1234",
  // while a percentage of 42 and a duration of -1 stay numbers.
  const Case cases[] = {
      {"qlt_game_chunk_app_process", [&] { ReportGameChunkAppProcessStart("g1", app); },
       R"("branch_name":"main","build_id":"b7","package_guid":"guid-1","repair_type":"manu_auto_repair","stage":"start","type":"download")"},
      {"qlt_game_chunk_app_process", [&] { ReportGameChunkAppProcessFinish("g1", app); },
       R"("branch_name":"main","build_id":"b7","fail_code":"9003-0-0","package_guid":"guid-1","repair_type":"manu_auto_repair","result":"fail","stage":"finish","type":"download")"},
      {"qlt_game_chunk_depot_process", [&] { ReportGameChunkDepotProcessStart("g1", depot); },
       R"("branch_name":"main","build_id":"b7","chunk_info":"c1","depot_guid":"d-1","file_info":"f1","package_guid":"guid-1","repair_type":"","stage":"start","type":"download")"},
      {"qlt_game_chunk_depot_process", [&] { ReportGameChunkDepotProcessFinish("g1", depot); },
       R"("branch_name":"main","build_id":"b7","chunk_info":"c1","depot_guid":"d-1","fail_code":"","file_info":"f1","package_guid":"guid-1","repair_type":"","result":"success","stage":"finish","type":"download")"},
      {"qlt_game_downloading", [&] { ReportGameDownloading("g1", chunk); },
       R"("branch_name":"main","build_id":"b7","content":"","download_game_version":"2.0.0","download_mode":"download","file_num":"0","file_type":"chunk","package_guid":"guid-1","percentage":42,"plugin_id":"","repair_type":"","speed":"1024")"},
      {"qlt_game_downloading", [&] { ReportGameDownloading("g1", file); },
       R"("content":"https://cdn/g.zip","download_game_version":"2.0.0","download_mode":"update","file_num":"1","file_type":"game","percentage":99,"plugin_id":"","repair_type":"","speed":"5")"},
      {"qlt_game_download_stop", [&] { ReportGameDownloadStopStart("g1"); }, R"("status":"start")"},
      {"qlt_game_download_stop", [&] { ReportGameDownloadStopFinish("g1", DownloadStopFlush{1234, false}); },
       R"("flush_result":"fail","flush_time":"1234","status":"finish")"},
      {"qlt_game_download_total_start",
       [&] { ReportGameDownloadTotalStart("g1", "download", "new", "game_source", "2.0.0", "[\n    \"u\"\n]\n"); },
       R"("download_game_version":"2.0.0","download_mode":"download","download_start_status":"new","download_url":"[\n    \"u\"\n]\n","resource_type":"game_source")"},
      {"qlt_game_download_total_end",
       [&] { ReportGameDownloadTotalEnd("g1", "failed", "continue", "2.0.0", "plug", "[]", "8002-0-0", "update"); },
       R"("download_game_version":"2.0.0","download_mode":"update","download_url":"[]","fail_code":"8002-0-0","resource_type":"plug","result":"failed","stop_type":"continue")"},
      {"qlt_game_zip_check_start_total", [&] { ReportGameZipCheckStartTotal("g1", "download", "game_source", "", -1); },
       R"("download_mode":"download","duration":-1,"repair_type":"","resource_type":"game_source")"},
      {"qlt_game_zip_check_finish_total",
       [&] { ReportGameZipCheckFinishTotal("g1", "download", "game_source", "", "success", "0", "3"); },
       R"("download_mode":"download","fail_code":"0","file_sum_num":"3","repair_type":"","resource_type":"game_source","result":"success")"},
      {"qlt_game_decomp_start_total", [&] { ReportGameDecompStartTotal("g1", "repair", "game_source", "manu_auto_repair", "2"); },
       R"("download_mode":"repair","file_sum_num":"2","repair_type":"manu_auto_repair","resource_type":"game_source")"},
      {"qlt_game_decomp_finish_total",
       [&] { ReportGameDecompFinishTotal("g1", "download", "game_source", "", "failed", "0", "1"); },
       R"("download_mode":"download","fail_code":"0","file_sum_num":"1","repair_type":"","resource_type":"game_source","result":"failed")"},
      {"qlt_game_dmd_start_total", [&] { ReportGameDmdStartTotal("g1", "update", "game_source", ""); },
       R"("download_mode":"update","repair_type":"","resource_type":"game_source")"},
      {"qlt_game_dmd_start", [&] { ReportGameDmdStart("g1", "update", "game_source", ""); },
       R"("download_mode":"update","repair_type":"","resource_type":"game_source")"},
      {"qlt_game_dmd_skip", [&] { ReportGameDmdSkip("g1", "update", "game_source", ""); },
       R"("download_mode":"update","repair_type":"","resource_type":"game_source")"},
      {"qlt_game_dmd_finish", [&] { ReportGameDmdFinish("g1", "update", "game_source", "", "success", "0"); },
       R"("download_mode":"update","fail_code":"0","repair_type":"","resource_type":"game_source","result":"success")"},
      {"qlt_game_shell_start", [&] { ReportGameShellStart("g1", "download", "plug", ""); },
       R"("download_mode":"download","repair_type":"","resource_type":"plug")"},
      {"qlt_game_shell_finish", [&] { ReportGameShellFinish("g1", "download", "plug", "", "success", "0"); },
       R"("download_mode":"download","fail_code":"0","repair_type":"","resource_type":"plug","result":"success")"},
      {"qlt_game_repair_start", [&] { ReportGameRepairStart("g1", "down_auto_repair", "game_source"); },
       R"("repair_type":"down_auto_repair","resource_type":"game_source")"},
      {"qlt_game_repair_success", [&] { ReportGameRepairSuccess("g1", "r", "plug"); }, R"("repair_type":"r","resource_type":"plug")"},
      {"qlt_game_repair_fail", [&] { ReportGameRepairFail("g1", "r", "plug"); }, R"("repair_type":"r","resource_type":"plug")"},
      {"qlt_game_repaircheck_start", [&] { ReportGameRepairCheckStart("g1", "r", "plug"); }, R"("repair_type":"r","resource_type":"plug")"},
      {"qlt_game_repaircheck_success", [&] { ReportGameRepairCheckSuccess("g1", "r", "plug"); }, R"("repair_type":"r","resource_type":"plug")"},
      {"qlt_game_repaircheck_fail", [&] { ReportGameRepairCheckFail("g1", "r", "plug"); }, R"("repair_type":"r","resource_type":"plug")"},
      {"qlt_game_error_resource_download", [&] { ReportGameErrorResourceDownload("g1", "r", "[]", "0", "1"); },
       R"("file_content":"[]","file_sum_num":"0","reason":"1","repair_type":"r")"},
      {"qlt_game_resource_download_finish",
       [&] { ReportGameResourceDownloadFinish("g1", "r", "[]", "cancel", "2005-0-0", "0", "0"); },
       R"("fail_code":"2005-0-0","file_content":"[]","file_sum_num":"0","reason":"0","repair_type":"r","result":"cancel")"},
      {"qlt_game_package_download_start", [&] { ReportGamePackageDownloadStart("g1", plugin); },
       R"("content":"https://cdn/p.zip","download_game_version":"2.0.0","download_mode":"download","file_num":"4","file_type":"plug","plugin_id":"dx","repair_type":"","retry_times":"3","task_id":"t-4")"},
      {"qlt_game_package_download_end", [&] { ReportGamePackageDownloadEnd("g1", plugin); },
       R"("content":"https://cdn/p.zip","download_game_version":"2.0.0","download_mode":"download","fail_code":"","file_num":"4","file_type":"plug","plugin_id":"dx","repair_type":"","result":"success","retry_times":"3","task_id":"t-4")"},
      {"qlt_game_zip_check_start", [&] { ReportGameZipCheckStart("g1", plugin); },
       R"("content":"https://cdn/p.zip","download_game_version":"2.0.0","download_mode":"download","file_num":"4","file_type":"plug","plugin_id":"dx","repair_type":"","task_id":"t-4")"},
      {"qlt_game_download_error", [&] { ReportGameDownloadError("g1", error); },
       R"("content":"https://cdn/g.zip","download_game_version":"2.0.0","download_mode":"download","error_code":"10002-403-0","error_string":"Forbidden","file_num":"1","file_type":"game","ip":"127.0.0.1","net_error_code":"0","plugin_id":"","repair_type":"","response_header":"Server: x","status_code":"403","task_id":"")"},
      {"qlt_game_all_error_popup", [&] { ReportGameAllErrorPopup("g1", error); },
       R"("content":"https://cdn/g.zip","download_game_version":"2.0.0","download_mode":"download","error_code":"10002-403-0","error_string":"Forbidden","file_num":"1","file_type":"game","ip":"127.0.0.1","net_error_code":"0","plugin_id":"","repair_type":"","response_header":"Server: x","status_code":"403","task_id":"")"},
      {"qlt_start_game_start", [&] { ReportStartGameStart("g1"); }, ""},
      {"qlt_start_game_end", [&] { ReportStartGameEnd("g1", LaunchGameReport{false, "20003-0-0"}); },
       R"("fail_code":"20003-0-0","result":"fail")"},
      {"qlt_initinforequest", [&] { ReportInitInfoRequest("g1", "branch"); }, R"("type":"branch")"},
      {"qlt_initinforequestresult", [&] { ReportInitInfoRequestResult("g1", "branch", "fail"); },
       R"("result":"fail","type":"branch")"},
      {"qlt_game_delete", [&] { ReportGameDelete("g1", "", "", "[a.dll,b/c.pak]", "2"); },
       R"("download_mode":"","file_content":"[a.dll,b/c.pak]","file_sum_num":"2","repair_type":"")"},
      {"qlt_game_delete_finish", [&] { ReportGameDeleteFinish("g1", "", "", "2", "[a.dll,b/c.pak]", "success", "", "[]"); },
       R"("download_mode":"","fail_code":"","file_content1":"[a.dll,b/c.pak]","file_content2":"[]","file_sum_num":"2","repair_type":"","result":"success")"},
  };
  // Everything is sent before anything is compared, so entry i of the list belongs to case i as
  // long as each call sends exactly one event.
  for (const Case& c : cases) c.send();
  const auto sent = events();
  // A different count would shift the pairs, and a larger one would read past the table, so the
  // test stops here.
  ASSERT_EQ(sent.size(), std::size(cases)) << "one report per call";
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].first, cases[i].event);
    const std::string own = cases[i].own;
    // The expected text is parsed and written again, which sorts its keys the way the event's body
    // is sorted. Comparing the written form is stricter than comparing values, since 1 and 1.0 are
    // equal as JSON values but differ as text. Events without own fields get no comma, because a
    // trailing one wouldn't parse.
    EXPECT_EQ(sent[i].second.dump(), json::parse("{" + std::string(kBase) + (own.empty() ? "" : ",") + own + "}").dump());
  }
}

TEST_F(GameTelemetry, PatchEventsCarryTheirOwnCommonFields) {
  configure();
  // A transaction is started for g1 on purpose: the patch events belong to no game, and neither
  // its number nor its package id may appear in them.
  Game("g1")->NewDownloadTransaction();
  ReportLauncherPatchDll(PatchDllReport{1, "6.1.7601.1", "6.1.7601.2"});
  // The two patch events use "result" differently: the dll event sends the number 1, this one the
  // text "fail". Its type stays a number, while the error code 87 is a text.
  ReportLauncherPatchStage(PatchStageReport{"install", "end", "fail", "KB1.msu", 1, "87"});
  const auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "qlt_launcher_patch_dll");
  EXPECT_EQ(sent[0].second.dump(),
            R"({"crypt32_version":"6.1.7601.1","download_transaction_no":"","download_type":"","game_key":"qlt",)"
            R"("package_id":"","result":1,"wintrust_version":"6.1.7601.2"})");
  EXPECT_EQ(sent[1].first, "qlt_launcher_patch_stage");
  EXPECT_EQ(sent[1].second.dump(),
            R"({"content":"KB1.msu","download_transaction_no":"","download_type":"","error_code":"87","game_key":"qlt",)"
            R"("package_id":"","result":"fail","stage":"install","status":"end","type":1})");
}

// The common fields are built directly, without sending events, after each change to the game's
// state. The order of the steps matters, because each one relies on the transaction left by the
// one before.
TEST_F(GameTelemetry, CommonFieldsFollowTheTransactionsAndTheMode) {
  configure();
  DataCenter* dc = Game("g1");
  dc->NewDownloadTransaction();
  const std::string download = dc->GetGameInstallRecord().download_transaction_no;
  // Without this check, a number that was not created would compare equal to an empty field below
  // and prove nothing.
  ASSERT_FALSE(download.empty());
  EXPECT_EQ(BuildGameReportBase("g1")["download_transaction_no"], download);
  dc->NewRepairTransaction();
  const std::string repair = dc->GetGameInstallRecord().repairTransactionNo;
  // While a repair transaction exists, its number takes the place of the download's in the same
  // field.
  EXPECT_EQ(BuildGameReportBase("g1")["download_transaction_no"], repair);
  dc->NewDownloadTransaction();
  EXPECT_NE(BuildGameReportBase("g1")["download_transaction_no"], repair) << "a new download clears the repair id";

  // The download type follows the game's mode, read anew on each call. The unknown game below has
  // no mode set and reports "file", and it still gets all four fields.
  dc->SetLattixMode("chunk");
  EXPECT_EQ(BuildGameReportBase("g1")["download_type"], "chunk");
  EXPECT_EQ(BuildGameReportBase("unknown").dump(),
            R"({"download_transaction_no":"","download_type":"file","game_key":"unknown","package_id":""})");
}

// The package id comes from the server: one of 2 MiB reaches the record
// cut to 4 KiB with its size named.
TEST_F(GameTelemetry, AServersLongFieldIsCutInTheRecord) {
  configure();
  DataCenter* dc = Game("g1");
  DataCenterGameInfo info = dc->GetGameInfo();
  // 2 << 20 is 2097152 characters, the size the cut text has to name after its first 4096.
  info.chunkPackageId = QString(2 << 20, QLatin1Char('p'));
  dc->SetGameInfo(info);
  ReportGameDownloadStopStart("g1");
  const json body = lastBody();
  // Stops the test if no event was sent, since looking up a field in a const null value isn't
  // allowed.
  ASSERT_TRUE(body.is_object());
  // Comparing inside EXPECT_TRUE keeps the long texts out of the failure output; the length is
  // enough to see whether the cut was made.
  EXPECT_TRUE(body["package_id"] == std::string(4096, 'p') + "...(cut, 2097152 bytes)")
      << body["package_id"].dump().size();
  EXPECT_EQ(body["game_key"], "g1");
  EXPECT_EQ(body["status"], "start");
}

// Two rules are checked. For the package download and the zip check, cancelled wins over success,
// while unpacking ignores it: a cancelled task counts there as success or fail by its success flag
// alone. The fail code depends only on that flag, so a cancelled task still reports 8002-0-0
// unless it is also marked successful.
TEST_F(GameTelemetry, ResultRules) {
  configure();
  Game("g1");
  struct Case {
    std::function<void(const DownloadTaskReport&)> send;
    bool success, cancelled;
    const char* result;
    const char* failCode;
  };
  // The wrappers fix the game and give the four events one signature, so that the table can hold
  // them side by side.
  auto end = [](const DownloadTaskReport& r) { ReportGamePackageDownloadEnd("g1", r); };
  auto zip = [](const DownloadTaskReport& r) { ReportGameZipCheckFinish("g1", r); };
  auto decomp = [](const DownloadTaskReport& r) { ReportGameDecompFinish("g1", r); };
  auto check = [](const DownloadTaskReport& r) { ReportGameDecompCheckFinish("g1", r); };
  const Case cases[] = {
      {end, true, false, "success", ""},        {end, false, false, "fail", "8002-0-0"},
      {end, true, true, "cancel", ""},          {end, false, true, "cancel", "8002-0-0"},
      {zip, false, true, "cancel", "8002-0-0"}, {zip, true, false, "success", ""},
      {decomp, true, true, "success", ""},      {decomp, false, true, "fail", "8002-0-0"},
      {check, false, false, "fail", "8002-0-0"},
  };
  for (const Case& c : cases) {
    c.send(Task(c.success, c.cancelled));
    const json body = lastBody();
    SCOPED_TRACE(body.dump());
    EXPECT_EQ(body["result"], c.result);
    EXPECT_EQ(body["fail_code"], c.failCode);
  }
}

TEST_F(GameTelemetry, ProgressAndLaunchRules) {
  configure();
  Game("g1");
  // The fraction is cut off, not rounded, so 99.9 reports 99 and a download shows 100 only when it
  // is complete.
  EXPECT_EQ(ReportPercentage(99.9), 99);
  EXPECT_EQ(ReportPercentage(100.0), 100);
  // A start time of -1 gives the duration -1 instead of 5001, so an unset start can't pass for a
  // real duration. With a start of 1000 the result is 5000 - 1000 = 4000.
  EXPECT_EQ(ReportDuration(-1, 5000), -1);
  EXPECT_EQ(ReportDuration(1000, 5000), 4000);

  // The capital letter in "Chunk" is the point of this case: the event is still sent, but as one
  // for a plain file.
  GameDownloadingReport progress{"2.0.0", "", "download", "", "Chunk", "0", "", "b7", "guid", "main",
                                 ReportPercentage(99.9), "1"};
  ReportGameDownloading("g1", progress);
  EXPECT_FALSE(lastBody().contains("build_id")) << "only the exact word adds the chunk fields";
  EXPECT_EQ(lastBody()["percentage"], 99);

  // A successful launch drops the fail code, even though the report holds one.
  ReportStartGameEnd("g1", LaunchGameReport{true, "20001-0-0"});
  EXPECT_EQ(lastBody()["result"], "success");
  EXPECT_EQ(lastBody()["fail_code"], "");
  // The number of events is compared because lastBody() would go on returning the earlier launch
  // event if nothing new was sent.
  const size_t before = events().size();
  ReportStartGameStart("");
  ReportStartGameEnd("", LaunchGameReport{true, ""});
  EXPECT_EQ(events().size(), before) << "no launch events without a game id";
}

TEST_F(GameTelemetry, DeleteFinishOfAPartialCleanup) {
  configure();
  Game("g1");
  // Two files were deleted and one was left. The fail code holds the total and then the deleted
  // count, 4008-3-2, and file_sum_num is the total of 3. Deleted names go to file_content1 and the
  // remaining ones to file_content2.
  ReportGameDeleteResult("g1", {"a.dll", "Data/b.pak"}, {"locked.dll"});
  json body = lastBody();
  EXPECT_EQ(body["result"], "fail");
  EXPECT_EQ(body["fail_code"], "4008-3-2");
  EXPECT_EQ(body["file_sum_num"], "3");
  EXPECT_EQ(body["file_content1"], "[a.dll,Data/b.pak]");
  EXPECT_EQ(body["file_content2"], "[locked.dll]");
  // With nothing left behind the cleanup counts as a success and the fail code is dropped.
  ReportGameDeleteResult("g1", {"a.dll"}, {});
  body = lastBody();
  EXPECT_EQ(body["result"], "success");
  EXPECT_EQ(body["fail_code"], "");
  EXPECT_EQ(body["file_content2"], "[]");
  // The brackets are written even for an empty list, so the field keeps its form.
  EXPECT_EQ(ReportNameList({}), "[]");
}

TEST_F(GameTelemetry, ThreeEventsReachTheCollector) {
  // The reporter is a singleton, built once per process. Any earlier test that had built it would
  // have fixed another address, so the body runs only in a process of its own.
  if (!nr::test::inOwnProcess()) return;  // the upload URL is read when the reporter is built
  nr::test::HttpTestServer server;
  server.route("POST", "/upload", nr::test::HttpRoute::text("ok"));
  ASSERT_TRUE(server.start());
  // Must come before getInstance() below, and after the server has started, because only then is
  // the address to upload to known.
  configure(server.baseUrl() + "/upload");
  auto& reporter = Nerith::Common::StackSingleton<Nerith::Base::DataUploadReport>::getInstance();
  reporter.start();
  Game("g1");
  ReportGameDownloadStopStart("g1");
  ReportGameDeleteResult("g1", {"a.dll"}, {"b.dll"});
  ReportLauncherPatchStage(PatchStageReport{"download", "start", "", "https://cdn/kb.msu", 1, ""});
  std::vector<json> received;
  // Each poll starts from an empty list and reads all requests again; without the clear, records
  // seen by an earlier poll would be counted twice. A request's body is an array, so it makes no
  // difference whether the three events come in one upload or in several.
  auto collect = [&] {
    received.clear();
    for (const auto& request : server.requests())
      for (const json& record : json::parse(request.body)) received.push_back(record);
    return received.size() >= 3;
  };
  ASSERT_TRUE(nr::test::waitUntil(collect, 10000));
  reporter.stop();
  // Checks for exactly three, since the wait above is also content with more, and the indexes
  // below rely on it.
  ASSERT_EQ(received.size(), 3u);
  const json& first = received[0]["uploadContent"]["logInfo"];
  EXPECT_EQ(first["action_name"], "qlt_game_download_stop");
  // The event's fields travel as c_body. "status" sorts behind the common keys, so adding it at
  // the end gives the same order as the written body.
  EXPECT_EQ(first["c_body"].dump(), "{" + std::string(kBase) + R"(,"status":"start"})");
  const json& second = received[1]["uploadContent"]["logInfo"];
  EXPECT_EQ(second["action_name"], "qlt_game_delete_finish");
  // One file deleted and one left: two in total, one of them deleted, hence 4008-2-1.
  EXPECT_EQ(second["c_body"]["fail_code"], "4008-2-1");
  const json& third = received[2]["uploadContent"]["logInfo"];
  EXPECT_EQ(third["action_name"], "qlt_launcher_patch_stage");
  EXPECT_EQ(third["c_body"]["game_key"], "qlt");
  // The type is still a number after the upload, not a text.
  EXPECT_EQ(third["c_body"]["type"], 1);
}

}  // namespace
