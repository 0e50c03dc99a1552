/*
 * Builds the JSON content of the launcher's telemetry events and hands each finished object to the
 * shared DataUploadReport instance. A game event starts from BuildGameReportBase, which reads the
 * game's data center at the moment of sending, then gains its own fields and leaves through Send.
 * Events that share a shape go through SendTask, SendStage, SendRepair or SendError, while the
 * rest add their fields directly. Patch events start from BuildPatchReportBase and need no game.
 * Nothing is remembered between calls, so the caller must keep start and finish events in order
 * and paired.
 */
#include "Report/GameTelemetry.h"

#include "JobCodes.h"

#include "Base/DataUploadReport.h"
#include "DataCenter/DataCenter.h"

using nlohmann::json;

namespace {

// Every event in this file leaves through here, so a change to the way events are handed over
// needs only this one place. The content must be complete by now, because no caller touches it
// after the call.
void Send(const std::string& eventName, const json& content) {
  Nerith::Common::StackSingleton<Nerith::Base::DataUploadReport>::getInstance().report(eventName, content);
}

// "success"/"fail" by the flag; "cancel" wins when asked for and set.
std::string ResultOf(bool success, bool cancelled, bool withCancel) {
  // This test comes first, so a task flagged both successful and cancelled is reported as
  // "cancel".
  if (withCancel && cancelled) return "cancel";
  // Also reached by a cancelled task when withCancel is false: success=false with cancelled=true
  // then gives "fail".
  return success ? "success" : "fail";
}

// The eight fields that describe one package file.
template <typename Record>
void AddFileFields(json& j, const Record& r) {
  // DownloadTaskReport and DownloadErrorReport share these member names but no base class, which
  // is why this is a template. GameDownloadingReport has no task_id and would not compile here, so
  // its event lists its fields itself.
  j["download_game_version"] = r.download_game_version;
  j["content"] = r.content;
  j["download_mode"] = r.download_mode;
  j["repair_type"] = r.repair_type;
  j["file_type"] = r.file_type;
  j["file_num"] = r.file_num;
  j["plugin_id"] = r.plugin_id;
  j["task_id"] = r.task_id;
}

// Chooses how the outcome of a task is written: None leaves out both "result" and "fail_code",
// Plain knows only "success" and "fail", and WithCancel can also answer "cancel".
enum class TaskResult { None, Plain, WithCancel };

// Common path of the events about one package file. The kind and the retries flag decide which
// optional keys exist at all, so a start event carries no outcome even if the report has one
// filled in.
void SendTask(const char* eventName, const std::string& gameSlug, const DownloadTaskReport& r, TaskResult kind,
              bool retries = false) {
  json j = BuildGameReportBase(gameSlug);
  AddFileFields(j, r);
  // Sent as text, not as a number: a retry_times of 2 becomes "2".
  if (retries) j["retry_times"] = std::to_string(r.retry_times);
  if (kind != TaskResult::None) {
    j["result"] = ResultOf(r.success, r.cancelled, kind == TaskResult::WithCancel);
    // Depends on success alone, not on the cancel flag. A cancelled task with success=false
    // therefore sends "cancel" together with its fail code, and a successful one never passes on a
    // code left in the report.
    j["fail_code"] = r.success ? std::string() : r.fail_code;
  }
  Send(eventName, j);
}

// The stage fields; a result, fail code and file count when given.
void SendStage(const char* eventName, const std::string& gameSlug, const std::string& download_mode,
               const std::string& resource_type, const std::string& repair_type, const std::string* result = nullptr,
               const std::string* fail_code = nullptr, const std::string* file_sum_num = nullptr) {
  // A null pointer leaves its key out, while a pointer to an empty string still writes the key
  // with empty text. The pointers are read only during this call, so callers may pass addresses of
  // their own parameters. The order of assignment has no effect on the output, since
  // nlohmann::json keeps object keys sorted by default.
  json j = BuildGameReportBase(gameSlug);
  if (result) j["result"] = *result;
  j["download_mode"] = download_mode;
  j["resource_type"] = resource_type;
  j["repair_type"] = repair_type;
  if (fail_code) j["fail_code"] = *fail_code;
  if (file_sum_num) j["file_sum_num"] = *file_sum_num;
  Send(eventName, j);
}

// Takes repair_type before resource_type, the reverse of SendStage. Both are strings, so swapped
// arguments would compile and simply land under the wrong keys.
void SendRepair(const char* eventName, const std::string& gameSlug, const std::string& repair_type,
                const std::string& resource_type) {
  json j = BuildGameReportBase(gameSlug);
  j["resource_type"] = resource_type;
  j["repair_type"] = repair_type;
  Send(eventName, j);
}

// Takes single strings instead of a report, so that the app and depot reports, which are unrelated
// types, can share it. The arguments are told apart only by position.
void AddChunkTask(json& j, const std::string& stage, const std::string& branch, const std::string& guid,
                  const std::string& build, const std::string& type, const std::string& repair) {
  j["stage"] = stage;
  j["branch_name"] = branch;
  j["package_guid"] = guid;
  j["build_id"] = build;
  j["type"] = type;
  j["repair_type"] = repair;
}

// Error events add the failure details to the package file fields. There is no "result" key, as
// the event itself means that something went wrong.
void SendError(const char* eventName, const std::string& gameSlug, const DownloadErrorReport& r) {
  json j = BuildGameReportBase(gameSlug);
  AddFileFields(j, r);
  j["error_code"] = r.error_code;
  j["error_string"] = r.error_string;
  j["status_code"] = r.status_code;
  j["net_error_code"] = r.net_error_code;
  j["response_header"] = r.response_header;
  j["ip"] = r.ip;
  Send(eventName, j);
}

}  // namespace

// Reads the data center afresh on each call, so two events of one download can differ here if the
// install record or the download mode changed between them.
json BuildGameReportBase(const std::string& gameSlug) {
  DataCenter* center = DataCenter::GetDataCenterByGame(QString::fromStdString(gameSlug));
  // Held in one local record, so the check for a repair id and the id that is then used come from
  // the same read.
  const Nerith::Launcher::GameInstallRecord record = center->GetGameInstallRecord();
  json j = json::object();
  // With a repair id "R1" and a download id "D1" the event carries "R1"; once the repair id is
  // empty again it carries "D1".
  j["download_transaction_no"] =
      record.repairTransactionNo.empty() ? record.download_transaction_no : record.repairTransactionNo;
  j["game_key"] = gameSlug;
  j["download_type"] = center->GetDownloadModeName().toStdString();
  j["package_id"] = center->GetGameInfo().chunkPackageId.toStdString();
  return j;
}

// Uses the same four keys as BuildGameReportBase, so patch events have the same basic shape as
// game events, but asks no data center and so works without any game.
json BuildPatchReportBase() {
  // nlohmann::json turns this list into an object only because each inner pair has a string as its
  // first element; a single entry of another form would turn the whole value into an array.
  return json{{"download_transaction_no", ""}, {"game_key", "qlt"}, {"download_type", ""}, {"package_id", ""}};
}

// The cast cuts toward zero and does not round: 99.9 gives 99, so 100 appears only when the input
// has really reached 100. The value must fit into 32 bits, as the cast is undefined otherwise.
int32_t ReportPercentage(double percent) { return static_cast<int32_t>(percent); }

// Zero counts as a real moment: (0, 250) gives 250, (1000, 4500) gives 3500 and (-1, 4500) gives
// -1. Both times must come from the same clock.
int64_t ReportDuration(int64_t reachedMs, int64_t nowMs) { return reachedMs < 0 ? -1 : nowMs - reachedMs; }

// An empty list gives "[]". Names are copied as they are, so a name that contains a comma cannot
// be told from two names.
std::string ReportNameList(const std::vector<std::string>& names) {
  std::string text = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    // The separator goes before each name but the first, which avoids a trailing comma.
    if (i) text += ",";
    text += names[i];
  }
  return text + "]";
}

// ---- chunk tasks and progress ----

void ReportGameChunkAppProcessStart(const std::string& gameSlug, const ChunkAppProcessReport& r) {
  // Start and finish share one event name and differ in "stage". The result and fail_code of the
  // report are not read here, so they may stay unset.
  json j = BuildGameReportBase(gameSlug);
  AddChunkTask(j, "start", r.branch_name, r.package_guid, r.build_id, r.type, r.repair_type);
  Send("qlt_game_chunk_app_process", j);
}

void ReportGameChunkAppProcessFinish(const std::string& gameSlug, const ChunkAppProcessReport& r) {
  json j = BuildGameReportBase(gameSlug);
  AddChunkTask(j, "finish", r.branch_name, r.package_guid, r.build_id, r.type, r.repair_type);
  j["result"] = r.result;
  j["fail_code"] = r.fail_code;
  Send("qlt_game_chunk_app_process", j);
}

namespace {
// Builds the part that both depot events share and returns it unsent, so that the finish event can
// still add its outcome.
json DepotContent(const std::string& gameSlug, const char* stage, const ChunkDepotProcessReport& r) {
  json j = BuildGameReportBase(gameSlug);
  AddChunkTask(j, stage, r.branch_name, r.package_guid, r.build_id, r.type, r.repair_type);
  j["chunk_info"] = r.chunk_info;
  j["file_info"] = r.file_info;
  j["depot_guid"] = r.depot_guid;
  return j;
}
}  // namespace

void ReportGameChunkDepotProcessStart(const std::string& gameSlug, const ChunkDepotProcessReport& r) {
  Send("qlt_game_chunk_depot_process", DepotContent(gameSlug, "start", r));
}

void ReportGameChunkDepotProcessFinish(const std::string& gameSlug, const ChunkDepotProcessReport& r) {
  // Taken as a non-const local because the outcome is added to it before sending.
  json j = DepotContent(gameSlug, "finish", r);
  j["result"] = r.result;
  j["fail_code"] = r.fail_code;
  Send("qlt_game_chunk_depot_process", j);
}

// Repeats the package file fields by hand without "task_id", which this report lacks. Percentage
// goes out as a number and speed as the text the caller prepared.
void ReportGameDownloading(const std::string& gameSlug, const GameDownloadingReport& r) {
  json j = BuildGameReportBase(gameSlug);
  j["download_game_version"] = r.download_game_version;
  j["content"] = r.content;
  j["download_mode"] = r.download_mode;
  j["repair_type"] = r.repair_type;
  j["file_type"] = r.file_type;
  j["file_num"] = r.file_num;
  j["plugin_id"] = r.plugin_id;
  j["percentage"] = r.percentage;
  j["speed"] = r.speed;
  // An exact, case-sensitive match. For any other file type the three keys are absent, even when
  // the report has them filled in.
  if (r.file_type == "chunk") {
    j["build_id"] = r.build_id;
    j["package_guid"] = r.package_guid;
    j["branch_name"] = r.branch_name;
  }
  Send("qlt_game_downloading", j);
}

// Stop events tell their two halves apart by "status", whereas the chunk events use "stage" for
// this.
void ReportGameDownloadStopStart(const std::string& gameSlug) {
  json j = BuildGameReportBase(gameSlug);
  j["status"] = "start";
  Send("qlt_game_download_stop", j);
}

void ReportGameDownloadStopFinish(const std::string& gameSlug, const DownloadStopFlush& r) {
  json j = BuildGameReportBase(gameSlug);
  j["status"] = "finish";
  // Written as text, so a flush of 350 milliseconds is sent as "350".
  j["flush_time"] = std::to_string(r.flush_time);
  j["flush_result"] = r.success ? "success" : "fail";
  Send("qlt_game_download_stop", j);
}

// ---- package group totals and stages ----

void ReportGameDownloadTotalStart(const std::string& gameSlug, const std::string& download_mode,
                                  const std::string& download_start_status, const std::string& resource_type,
                                  const std::string& download_game_version, const std::string& download_url) {
  // Carries "download_start_status", while the end event has "stop_type", "result" and "fail_code"
  // in its place.
  json j = BuildGameReportBase(gameSlug);
  j["download_mode"] = download_mode;
  j["download_start_status"] = download_start_status;
  j["resource_type"] = resource_type;
  j["download_game_version"] = download_game_version;
  j["download_url"] = download_url;
  Send("qlt_game_download_total_start", j);
}

// The parameter order differs from the start event: download_mode comes last here and first there.
// As all are strings, the compiler will not notice a mix-up.
void ReportGameDownloadTotalEnd(const std::string& gameSlug, const std::string& result, const std::string& stop_type,
                                const std::string& download_game_version, const std::string& resource_type,
                                const std::string& download_url, const std::string& fail_code,
                                const std::string& download_mode) {
  json j = BuildGameReportBase(gameSlug);
  j["result"] = result;
  j["stop_type"] = stop_type;
  j["download_game_version"] = download_game_version;
  j["resource_type"] = resource_type;
  j["download_url"] = download_url;
  j["fail_code"] = fail_code;
  j["download_mode"] = download_mode;
  Send("qlt_game_download_total_end", j);
}

// Fills its fields directly because SendStage has no duration. The value is sent as a number.
void ReportGameZipCheckStartTotal(const std::string& gameSlug, const std::string& download_mode,
                                  const std::string& resource_type, const std::string& repair_type, int64_t duration) {
  json j = BuildGameReportBase(gameSlug);
  j["download_mode"] = download_mode;
  j["resource_type"] = resource_type;
  j["repair_type"] = repair_type;
  j["duration"] = duration;
  Send("qlt_game_zip_check_start_total", j);
}

void ReportGameZipCheckFinishTotal(const std::string& gameSlug, const std::string& download_mode,
                                   const std::string& resource_type, const std::string& repair_type,
                                   const std::string& result, const std::string& fail_code,
                                   const std::string& file_sum_num) {
  // All three optional values are passed, so these keys are present even when their text is empty.
  SendStage("qlt_game_zip_check_finish_total", gameSlug, download_mode, resource_type, repair_type, &result, &fail_code,
            &file_sum_num);
}

void ReportGameDecompStartTotal(const std::string& gameSlug, const std::string& download_mode,
                                const std::string& resource_type, const std::string& repair_type,
                                const std::string& file_sum_num) {
  // The two nulls only hold the places of result and fail code, which a start event does not have,
  // to reach the file count behind them.
  SendStage("qlt_game_decomp_start_total", gameSlug, download_mode, resource_type, repair_type, nullptr, nullptr,
            &file_sum_num);
}

void ReportGameDecompFinishTotal(const std::string& gameSlug, const std::string& download_mode,
                                 const std::string& resource_type, const std::string& repair_type,
                                 const std::string& result, const std::string& fail_code,
                                 const std::string& file_sum_num) {
  SendStage("qlt_game_decomp_finish_total", gameSlug, download_mode, resource_type, repair_type, &result, &fail_code,
            &file_sum_num);
}

// Defines a whole function per use, so the uses below take no semicolon. The header has a macro of
// the same name with one parameter; it is undefined there, which makes this second definition
// legal.
#define NR_STAGE_EVENT(Name, event)                                                                     \
  void Name(const std::string& gameSlug, const std::string& download_mode, const std::string& resource_type, \
            const std::string& repair_type) {                                                           \
    SendStage(event, gameSlug, download_mode, resource_type, repair_type);                              \
  }
// Each name must match a declaration made by the header's macro; a new stage event needs a line in
// both places.
NR_STAGE_EVENT(ReportGameDmdStartTotal, "qlt_game_dmd_start_total")
NR_STAGE_EVENT(ReportGameDmdStart, "qlt_game_dmd_start")
NR_STAGE_EVENT(ReportGameDmdSkip, "qlt_game_dmd_skip")
NR_STAGE_EVENT(ReportGameShellStart, "qlt_game_shell_start")
#undef NR_STAGE_EVENT

void ReportGameDmdFinish(const std::string& gameSlug, const std::string& download_mode,
                         const std::string& resource_type, const std::string& repair_type, const std::string& result,
                         const std::string& fail_code) {
  // The file count is left to its null default, so "file_sum_num" is absent from this event.
  SendStage("qlt_game_dmd_finish", gameSlug, download_mode, resource_type, repair_type, &result, &fail_code);
}

void ReportGameShellFinish(const std::string& gameSlug, const std::string& download_mode,
                           const std::string& resource_type, const std::string& repair_type, const std::string& result,
                           const std::string& fail_code) {
  SendStage("qlt_game_shell_finish", gameSlug, download_mode, resource_type, repair_type, &result, &fail_code);
}

// The generated functions keep the parameter order of SendRepair, with repair_type first, and pass
// it on unchanged.
#define NR_REPAIR_EVENT(Name, event)                                                                     \
  void Name(const std::string& gameSlug, const std::string& repair_type, const std::string& resource_type) { \
    SendRepair(event, gameSlug, repair_type, resource_type);                                             \
  }
// Start, success and fail are separate event names here, so no "result" key is needed to tell them
// apart.
NR_REPAIR_EVENT(ReportGameRepairStart, "qlt_game_repair_start")
NR_REPAIR_EVENT(ReportGameRepairSuccess, "qlt_game_repair_success")
NR_REPAIR_EVENT(ReportGameRepairFail, "qlt_game_repair_fail")
NR_REPAIR_EVENT(ReportGameRepairCheckStart, "qlt_game_repaircheck_start")
NR_REPAIR_EVENT(ReportGameRepairCheckSuccess, "qlt_game_repaircheck_success")
NR_REPAIR_EVENT(ReportGameRepairCheckFail, "qlt_game_repaircheck_fail")
#undef NR_REPAIR_EVENT

void ReportGameErrorResourceDownload(const std::string& gameSlug, const std::string& repair_type,
                                     const std::string& file_content, const std::string& file_sum_num,
                                     const std::string& reason) {
  // Names a reason but has no "result" or "fail_code"; the finish event below adds those two.
  json j = BuildGameReportBase(gameSlug);
  j["repair_type"] = repair_type;
  j["file_content"] = file_content;
  j["file_sum_num"] = file_sum_num;
  j["reason"] = reason;
  Send("qlt_game_error_resource_download", j);
}

void ReportGameResourceDownloadFinish(const std::string& gameSlug, const std::string& repair_type,
                                      const std::string& file_content, const std::string& result,
                                      const std::string& fail_code, const std::string& file_sum_num,
                                      const std::string& reason) {
  json j = BuildGameReportBase(gameSlug);
  j["repair_type"] = repair_type;
  j["file_content"] = file_content;
  j["file_sum_num"] = file_sum_num;
  j["fail_code"] = fail_code;
  j["result"] = result;
  j["reason"] = reason;
  Send("qlt_game_resource_download_finish", j);
}

// ---- one package file ----

void ReportGamePackageDownloadStart(const std::string& gameSlug, const DownloadTaskReport& r) {
  // The download start and end events are the only ones that ask for "retry_times".
  SendTask("qlt_game_package_download_start", gameSlug, r, TaskResult::None, true);
}
void ReportGamePackageDownloadEnd(const std::string& gameSlug, const DownloadTaskReport& r) {
  // This event and the finish of the zip check can report "cancel"; the other finish events below
  // use Plain.
  SendTask("qlt_game_package_download_end", gameSlug, r, TaskResult::WithCancel, true);
}
void ReportGameZipCheckStart(const std::string& gameSlug, const DownloadTaskReport& r) {
  SendTask("qlt_game_zip_check_start", gameSlug, r, TaskResult::None);
}
void ReportGameZipCheckFinish(const std::string& gameSlug, const DownloadTaskReport& r) {
  SendTask("qlt_game_zip_check_finish", gameSlug, r, TaskResult::WithCancel);
}
void ReportGameDecompStart(const std::string& gameSlug, const DownloadTaskReport& r) {
  SendTask("qlt_game_decomp_start", gameSlug, r, TaskResult::None);
}
void ReportGameDecompFinish(const std::string& gameSlug, const DownloadTaskReport& r) {
  // With Plain the cancelled flag is ignored, so a cancelled unpacking that did not succeed is
  // reported as "fail".
  SendTask("qlt_game_decomp_finish", gameSlug, r, TaskResult::Plain);
}
void ReportGameDecompMerge(const std::string& gameSlug, const DownloadTaskReport& r) {
  SendTask("qlt_game_decomp_merge", gameSlug, r, TaskResult::None);
}
void ReportGameDecompMergeFinish(const std::string& gameSlug, const DownloadTaskReport& r) {
  SendTask("qlt_game_decomp_merge_finish", gameSlug, r, TaskResult::Plain);
}
void ReportGameInstall(const std::string& gameSlug, const DownloadTaskReport& r) {
  SendTask("qlt_game_install", gameSlug, r, TaskResult::None);
}
void ReportGameInstallFinish(const std::string& gameSlug, const DownloadTaskReport& r) {
  SendTask("qlt_game_install_finish", gameSlug, r, TaskResult::Plain);
}
void ReportGameDecompCheckStart(const std::string& gameSlug, const DownloadTaskReport& r) {
  SendTask("qlt_game_decomp_check_start", gameSlug, r, TaskResult::None);
}
void ReportGameDecompCheckFinish(const std::string& gameSlug, const DownloadTaskReport& r) {
  SendTask("qlt_game_decomp_check_finish", gameSlug, r, TaskResult::Plain);
}

// Has the same content as the popup event below and differs only in the event name.
void ReportGameDownloadError(const std::string& gameSlug, const DownloadErrorReport& r) {
  SendError("qlt_game_download_error", gameSlug, r);
}
void ReportGameAllErrorPopup(const std::string& gameSlug, const DownloadErrorReport& r) {
  SendError("qlt_game_all_error_popup", gameSlug, r);
}

// ---- launch, game information, cleanup ----

void ReportStartGameStart(const std::string& gameSlug) {
  // Returns before BuildGameReportBase, so an empty id causes no data center lookup either.
  if (gameSlug.empty()) return;
  Send("qlt_start_game_start", BuildGameReportBase(gameSlug));
}

void ReportStartGameEnd(const std::string& gameSlug, const LaunchGameReport& r) {
  if (gameSlug.empty()) return;
  json j = BuildGameReportBase(gameSlug);
  j["result"] = r.success ? "success" : "fail";
  // The code is dropped on success, just as SendTask does it.
  j["fail_code"] = r.success ? std::string() : r.fail_code;
  Send("qlt_start_game_end", j);
}

void ReportInitInfoRequest(const std::string& gameSlug, const std::string& type) {
  json j = BuildGameReportBase(gameSlug);
  j["type"] = type;
  Send("qlt_initinforequest", j);
}

// The result is passed on as given, unlike the launch event, which derives its text from a flag.
void ReportInitInfoRequestResult(const std::string& gameSlug, const std::string& type, const std::string& result) {
  json j = BuildGameReportBase(gameSlug);
  j["type"] = type;
  j["result"] = result;
  Send("qlt_initinforequestresult", j);
}

void ReportGameDelete(const std::string& gameSlug, const std::string& download_mode, const std::string& repair_type,
                      const std::string& file_content, const std::string& file_sum_num) {
  json j = BuildGameReportBase(gameSlug);
  j["download_mode"] = download_mode;
  j["repair_type"] = repair_type;
  j["file_content"] = file_content;
  j["file_sum_num"] = file_sum_num;
  Send("qlt_game_delete", j);
}

// Two content lists go under "file_content1" and "file_content2", where the start event has a
// single "file_content". Note that the count stands before the first list and the second list
// comes last.
void ReportGameDeleteFinish(const std::string& gameSlug, const std::string& download_mode,
                            const std::string& repair_type, const std::string& file_sum_num,
                            const std::string& file_content1, const std::string& result, const std::string& fail_code,
                            const std::string& file_content2) {
  json j = BuildGameReportBase(gameSlug);
  j["download_mode"] = download_mode;
  j["repair_type"] = repair_type;
  j["file_content1"] = file_content1;
  j["file_content2"] = file_content2;
  j["file_sum_num"] = file_sum_num;
  j["result"] = result;
  j["fail_code"] = fail_code;
  Send("qlt_game_delete_finish", j);
}

// Derives the whole finish event from the two lists. If both are empty it reports "success" with a
// count of "0" and two "[]" lists.
void ReportGameDeleteResult(const std::string& gameSlug, const std::vector<std::string>& gone,
                            const std::vector<std::string>& kept) {
  const size_t files = gone.size() + kept.size();
  const bool ok = kept.empty();
  // Two files gone and one kept give "4008-3-2": the job code, the total and the number removed.
  // The kept count is not written but follows as the total minus the last number.
  const std::string failCode = ok ? std::string() : std::to_string(JobCode::kDeprecatedKept) + "-" + std::to_string(files) + "-" + std::to_string(gone.size());
  // The removed names go first and the kept names last, matching file_content1 and file_content2.
  ReportGameDeleteFinish(gameSlug, "", "", std::to_string(files), ReportNameList(gone), ok ? "success" : "fail",
                         failCode, ReportNameList(kept));
}

// ---- Windows patch ----

void ReportLauncherPatchDll(const PatchDllReport& r) {
  // Takes no game id; the common fields come from the fixed patch base.
  json j = BuildPatchReportBase();
  j["result"] = r.result;
  j["crypt32_version"] = r.crypt32_version;
  j["wintrust_version"] = r.wintrust_version;
  Send("qlt_launcher_patch_dll", j);
}

// One event serves all patch stages, with "stage" and "status" telling them apart, so the caller
// must fill in both.
void ReportLauncherPatchStage(const PatchStageReport& r) {
  json j = BuildPatchReportBase();
  j["stage"] = r.stage;
  j["status"] = r.status;
  j["result"] = r.result;
  j["content"] = r.content;
  j["type"] = r.type;
  j["error_code"] = r.error_code;
  Send("qlt_launcher_patch_stage", j);
}
