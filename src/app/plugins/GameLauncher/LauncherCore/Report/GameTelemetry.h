/*
 * Declares the report structs and the functions that send them, so that callers describe what
 * happened without touching JSON or event names. A caller fills a struct, or passes single strings
 * where an event has no struct, and names the game by its id; the patch events take no game.
 * Several events may share one struct, and each reads only the members it needs. Groups of
 * functions with the same signature are declared through short-lived macros, so a search for a
 * full declaration may find just the name.
 */
#pragma once
// Telemetry events of game downloads, installs, repairs, launches, the
// game-information requests, the deprecated-file cleanup and the Windows
// patch. Each builder makes one content object (the common fields, then the
// event's own) and sends it once through DataUploadReport::report. They keep
// no state, check no switch and never fail. Texts are UTF-8.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "LauncherExport.h"

// Serves both the start and the finish event. Only the finish event reads result and fail_code.
struct ChunkAppProcessReport {
  std::string branch_name;
  std::string package_guid;
  std::string build_id;
  std::string type;
  std::string repair_type;
  std::string fail_code;
  std::string result;
};

// Has the members of ChunkAppProcessReport plus the chunk, file and depot details, but is not
// derived from it. Both depot events send those details; the outcome goes out with finish alone.
struct ChunkDepotProcessReport {
  std::string branch_name;
  std::string package_guid;
  std::string build_id;
  std::string type;
  std::string repair_type;
  std::string chunk_info;
  std::string file_info;
  std::string depot_guid;
  std::string fail_code;
  std::string result;
};

// One progress sample. The numbers except percentage are texts that the caller has already
// formatted.
struct GameDownloadingReport {
  std::string download_game_version;
  std::string content;
  std::string download_mode;
  std::string repair_type;
  std::string file_type;
  std::string file_num;
  std::string plugin_id;
  // This and the next two members are sent only when file_type is exactly "chunk".
  std::string build_id;
  std::string package_guid;
  std::string branch_name;
  // Expected as a whole number; ReportPercentage makes one from a double.
  int32_t percentage = 0;
  std::string speed;
};

// Shared by all events about a single package file. Its first eight members must keep the names
// they have in DownloadErrorReport, because one template reads them from both structs.
struct DownloadTaskReport {
  std::string download_game_version;
  std::string content;
  std::string download_mode;
  std::string repair_type;
  std::string file_type;
  std::string file_num;
  std::string plugin_id;
  std::string task_id;
  // Read only by the package download start and end events.
  int32_t retry_times = 0;
  // False by default, so a finish event sent with an untouched report counts as a failure.
  bool success = false;
  // Has an effect only on the package download end and zip check finish events, where it overrides
  // success. Elsewhere a cancelled task shows as "success" or "fail".
  bool cancelled = false;
  // Sent with finish events only, and replaced by an empty text when success is true.
  std::string fail_code;
};

// Repeats the eight file members of DownloadTaskReport and adds the failure details. Codes are
// texts here, so the caller must turn numbers into strings first.
struct DownloadErrorReport {
  std::string download_game_version;
  std::string content;
  std::string download_mode;
  std::string repair_type;
  std::string file_type;
  std::string file_num;
  std::string plugin_id;
  std::string task_id;
  std::string error_code;
  std::string error_string;
  std::string status_code;
  std::string net_error_code;
  std::string response_header;
  std::string ip;
};

struct DownloadStopFlush {
  int32_t flush_time = 0;  // milliseconds
  // Becomes "success" or "fail" under the key "flush_result".
  bool success = false;
};

struct LaunchGameReport {
  bool success = false;
  // Used only when success is false.
  std::string fail_code;
};

struct PatchDllReport {
  // Sent as a JSON number, unlike the textual result of PatchStageReport.
  int64_t result = 0;
  std::string crypt32_version;
  std::string wintrust_version;
};

struct PatchStageReport {
  std::string stage;
  std::string status;
  std::string result;
  std::string content;
  // The only member of this struct that is sent as a number.
  int32_t type = 0;
  std::string error_code;
};

// "download_transaction_no" (the repair id while one is set), "game_key",
// "download_type" ("chunk"/"file") and "package_id" of the main branch.
NR_LAUNCHER_EXPORT nlohmann::json BuildGameReportBase(const std::string& gameSlug);
// The fixed common fields of the patch events ("game_key" "qlt").
NR_LAUNCHER_EXPORT nlohmann::json BuildPatchReportBase();

// A progress percentage as reported: cut to a whole number.
NR_LAUNCHER_EXPORT int32_t ReportPercentage(double percent);
// Milliseconds from `reachedMs` to `nowMs`, or -1 when `reachedMs` is
// negative (the moment never came).
NR_LAUNCHER_EXPORT int64_t ReportDuration(int64_t reachedMs, int64_t nowMs);
// "[a,b,c]": names joined with "," in brackets (not JSON).
NR_LAUNCHER_EXPORT std::string ReportNameList(const std::vector<std::string>& names);

// Call the start function before the work and the finish function after it, with the same
// identifying members, so that the two events can be matched.
NR_LAUNCHER_EXPORT void ReportGameChunkAppProcessStart(const std::string& gameSlug, const ChunkAppProcessReport& r);
NR_LAUNCHER_EXPORT void ReportGameChunkAppProcessFinish(const std::string& gameSlug, const ChunkAppProcessReport& r);
NR_LAUNCHER_EXPORT void ReportGameChunkDepotProcessStart(const std::string& gameSlug, const ChunkDepotProcessReport& r);
NR_LAUNCHER_EXPORT void ReportGameChunkDepotProcessFinish(const std::string& gameSlug, const ChunkDepotProcessReport& r);
// Sends one event per call and does not limit the rate, so the caller decides how often progress
// is reported.
NR_LAUNCHER_EXPORT void ReportGameDownloading(const std::string& gameSlug, const GameDownloadingReport& r);
NR_LAUNCHER_EXPORT void ReportGameDownloadStopStart(const std::string& gameSlug);
// Pairs with the stop start event under the same event name and adds how long the flush took and
// how it ended.
NR_LAUNCHER_EXPORT void ReportGameDownloadStopFinish(const std::string& gameSlug, const DownloadStopFlush& r);
NR_LAUNCHER_EXPORT void ReportGameDownloadTotalStart(const std::string& gameSlug, const std::string& download_mode,
                                                     const std::string& download_start_status,
                                                     const std::string& resource_type,
                                                     const std::string& download_game_version,
                                                     const std::string& download_url);
// The result comes first after the game id and download_mode last, unlike the other functions of
// this group. Check each argument by position, since all are strings.
NR_LAUNCHER_EXPORT void ReportGameDownloadTotalEnd(const std::string& gameSlug, const std::string& result,
                                                   const std::string& stop_type,
                                                   const std::string& download_game_version,
                                                   const std::string& resource_type, const std::string& download_url,
                                                   const std::string& fail_code, const std::string& download_mode);
// The duration is the only number among these parameters; ReportDuration yields a fitting value,
// with -1 for a moment that never came.
NR_LAUNCHER_EXPORT void ReportGameZipCheckStartTotal(const std::string& gameSlug, const std::string& download_mode,
                                                     const std::string& resource_type, const std::string& repair_type,
                                                     int64_t duration);
NR_LAUNCHER_EXPORT void ReportGameZipCheckFinishTotal(const std::string& gameSlug, const std::string& download_mode,
                                                      const std::string& resource_type, const std::string& repair_type,
                                                      const std::string& result, const std::string& fail_code,
                                                      const std::string& file_sum_num);
// Knows the file count but no outcome yet; the finish function takes both.
NR_LAUNCHER_EXPORT void ReportGameDecompStartTotal(const std::string& gameSlug, const std::string& download_mode,
                                                   const std::string& resource_type, const std::string& repair_type,
                                                   const std::string& file_sum_num);
NR_LAUNCHER_EXPORT void ReportGameDecompFinishTotal(const std::string& gameSlug, const std::string& download_mode,
                                                    const std::string& resource_type, const std::string& repair_type,
                                                    const std::string& result, const std::string& fail_code,
                                                    const std::string& file_sum_num);
// The macro brings its own semicolon, so its uses have none. It is undefined right after the list,
// which leaves the name free for the source file to define again with an event name added.
#define NR_STAGE_EVENT(Name)                                                                                \
  NR_LAUNCHER_EXPORT void Name(const std::string& gameSlug, const std::string& download_mode,            \
                               const std::string& resource_type, const std::string& repair_type);
NR_STAGE_EVENT(ReportGameDmdStartTotal)
NR_STAGE_EVENT(ReportGameDmdStart)
NR_STAGE_EVENT(ReportGameDmdSkip)
NR_STAGE_EVENT(ReportGameShellStart)
#undef NR_STAGE_EVENT
NR_LAUNCHER_EXPORT void ReportGameDmdFinish(const std::string& gameSlug, const std::string& download_mode,
                                            const std::string& resource_type, const std::string& repair_type,
                                            const std::string& result, const std::string& fail_code);
NR_LAUNCHER_EXPORT void ReportGameShellFinish(const std::string& gameSlug, const std::string& download_mode,
                                              const std::string& resource_type, const std::string& repair_type,
                                              const std::string& result, const std::string& fail_code);
// Here repair_type comes before resource_type, the other way round than in the stage events.
#define NR_REPAIR_EVENT(Name) \
  NR_LAUNCHER_EXPORT void Name(const std::string& gameSlug, const std::string& repair_type, const std::string& resource_type);
NR_REPAIR_EVENT(ReportGameRepairStart)
NR_REPAIR_EVENT(ReportGameRepairSuccess)
NR_REPAIR_EVENT(ReportGameRepairFail)
NR_REPAIR_EVENT(ReportGameRepairCheckStart)
NR_REPAIR_EVENT(ReportGameRepairCheckSuccess)
NR_REPAIR_EVENT(ReportGameRepairCheckFail)
#undef NR_REPAIR_EVENT
NR_LAUNCHER_EXPORT void ReportGameErrorResourceDownload(const std::string& gameSlug, const std::string& repair_type,
                                                        const std::string& file_content,
                                                        const std::string& file_sum_num, const std::string& reason);
// Result, fail code and file count stand between the content and the reason, so reason is last, as
// in the function above.
NR_LAUNCHER_EXPORT void ReportGameResourceDownloadFinish(const std::string& gameSlug, const std::string& repair_type,
                                                         const std::string& file_content, const std::string& result,
                                                         const std::string& fail_code, const std::string& file_sum_num,
                                                         const std::string& reason);
// Gives each event of a package file the same signature. The declarations do not show which
// members are read; that depends on the event.
#define NR_TASK_EVENT(Name) NR_LAUNCHER_EXPORT void Name(const std::string& gameSlug, const DownloadTaskReport& r);
NR_TASK_EVENT(ReportGamePackageDownloadStart)
NR_TASK_EVENT(ReportGamePackageDownloadEnd)
NR_TASK_EVENT(ReportGameZipCheckStart)
NR_TASK_EVENT(ReportGameZipCheckFinish)
NR_TASK_EVENT(ReportGameDecompStart)
NR_TASK_EVENT(ReportGameDecompFinish)
NR_TASK_EVENT(ReportGameDecompMerge)
NR_TASK_EVENT(ReportGameDecompMergeFinish)
NR_TASK_EVENT(ReportGameInstall)
NR_TASK_EVENT(ReportGameInstallFinish)
NR_TASK_EVENT(ReportGameDecompCheckStart)
NR_TASK_EVENT(ReportGameDecompCheckFinish)
#undef NR_TASK_EVENT
NR_LAUNCHER_EXPORT void ReportGameDownloadError(const std::string& gameSlug, const DownloadErrorReport& r);
// Takes the same report as the download error, so one filled struct can serve both events.
NR_LAUNCHER_EXPORT void ReportGameAllErrorPopup(const std::string& gameSlug, const DownloadErrorReport& r);

// Nothing is sent for an empty game id.
NR_LAUNCHER_EXPORT void ReportStartGameStart(const std::string& gameSlug);
// Skips an empty game id as well, so a launch without an id leaves neither a start nor an end
// event.
NR_LAUNCHER_EXPORT void ReportStartGameEnd(const std::string& gameSlug, const LaunchGameReport& r);
NR_LAUNCHER_EXPORT void ReportInitInfoRequest(const std::string& gameSlug, const std::string& type);
// Pass the same type as in the request event, since nothing else in the content ties the answer to
// its request.
NR_LAUNCHER_EXPORT void ReportInitInfoRequestResult(const std::string& gameSlug, const std::string& type,
                                                    const std::string& result);
NR_LAUNCHER_EXPORT void ReportGameDelete(const std::string& gameSlug, const std::string& download_mode,
                                         const std::string& repair_type, const std::string& file_content,
                                         const std::string& file_sum_num);
// The order of the strings differs from ReportGameDelete: the count comes before the first list.
// ReportGameDeleteResult fills them all from two name lists.
NR_LAUNCHER_EXPORT void ReportGameDeleteFinish(const std::string& gameSlug, const std::string& download_mode,
                                               const std::string& repair_type, const std::string& file_sum_num,
                                               const std::string& file_content1, const std::string& result,
                                               const std::string& fail_code, const std::string& file_content2);
// "qlt_game_delete_finish" of a cleanup of `gone.size() + kept.size()` files:
// "success" when none is kept, else "fail" with "4008-<files>-<removed>".
NR_LAUNCHER_EXPORT void ReportGameDeleteResult(const std::string& gameSlug, const std::vector<std::string>& gone,
                                               const std::vector<std::string>& kept);
NR_LAUNCHER_EXPORT void ReportLauncherPatchDll(const PatchDllReport& r);
NR_LAUNCHER_EXPORT void ReportLauncherPatchStage(const PatchStageReport& r);
