#pragma once
// The launcher's job codes: the first number of every error text a job,
// a launch, an uninstall or a refused request hands the host. One number,
// one meaning; each is defined here and nowhere else (source_rules_test
// finds another definition). README.md ("Job codes") lists them.
//
// A code travels as "<code>-0-0" (Text) or, for the stages that add a step
// and a network error, as "%1-%2-%3" (InstallService::MakeErrorCode).
#include <string>

#include "LauncherExport.h"

namespace JobCode {

enum : int {
  kNone = 0,

  // Package set-up and its files.
  kUnzip = 2002,         // 7-Zip failed (disk space may be short)
  kDeleteList = 2005,    // a file of the delete list cannot be removed, or the list cannot be read
  kCheck = 2007,         // files differ from their list or are missing
  kShell = 2008,         // a package's set-up program failed, or is outside its folder
  kPatch = 2009,         // a patch failed for a file no list of the package names
  kListLine = 2010,      // a line of a package list is too long
  kUserEntry = 2011,     // a link or a file of the user's is where a package file goes
  kListName = 2013,      // a list names a part Windows reads as another file, or two names of one file
  kOwnFolder = 2014,     // ".nr-package" is there and is not the platform's
  kKeptName = 2015,      // a plug-in's file where the game's list or another owner's record names a file
  kStagedEntry = 2016,   // the package holds a link, a special file or two names for one file
  kSwitchUndone = 2017,  // the switch into the game's folder failed and was undone

  kNotRetried = 3004,  // a job that is not retried

  // Package stages.
  kNothingToDownload = 4004,  // no package to download (or to repair from)
  kNoRepairUrl = 4005,        // a single-file repair without its resource URL
  kNoList = 4006,             // the pkg_manifest list is not there or cannot be read
  kSetupBusy = 4007,          // the set-up of the package before is still running
  kDeprecatedKept = 4008,     // deprecated files that could not be removed (telemetry only)
  kManyBadFiles = 4009,       // too many bad files: whole packages instead

  // 8001 to 8007: the download library's (TaskInfo::ErrorCode).

  // Chunk mode: the engine's code plus kChunkBase (3 and 48 give the login codes).
  kChunkBase = 9000,
  kNoRoom = 9007,  // the disk cannot hold the job: refused before it fetches, or the engine could not write
  kChunkUserFile = 9011,  // a file of the user's is in the way of the new build: nothing written
  kChunkStalled = 9099,      // no chunk finished for the stall time

  // Login.
  kLoginExpired = 10001,
  kLoginRefused = 10002,

  // LaunchGame.
  kLaunchSuccess = 20000,
  kLaunchNoGame = 20001,
  kLaunchNoExe = 20003,
  kLaunchJobRunning = 20004,   // a job or an uninstall of the game runs
  kLaunchStartFailed = 20005,  // the system could not start the executable
  kLaunchNotWhole = 20006,     // a cut-off switch of the game's folder could not be ended

  // UninstallGame (0 is a removal that worked).
  kUninstallRunning = 20101,
  kUninstallFailed = 20102,
  kUninstallNoFolder = 20103,
  kUninstallNoGame = 20104,
  kUninstallNoPath = 20105,
  kUninstallJobRunning = 20106,
  kUninstallInProgress = 20107,

  // A download request refused before anything was written.
  kRefusedInstallPath = 20201,
  kRefusedSharedFolder = 20202,
  kRefusedJobRunning = 20203,
  kRefusedGameRunning = 20204,
  kRefusedNoJob = 20205,  // a resume that finds no job to go on with
  // The game's folder, or one above it, is another user's or open to other
  // users' writes: no job writes there and no launch starts from there.
  kRefusedOtherUsersFolder = 20206,
};

// "<code>-0-0"; 0 gives "0-0-0".
NR_LAUNCHER_EXPORT std::string Text(int code);
// The first number of an error text ("2017-0-0" gives 2017); 0 for none.
NR_LAUNCHER_EXPORT long long Family(const std::string& text);
// A login error: the failed stage waits for a retry.
NR_LAUNCHER_EXPORT bool IsLogin(long long family);

}  // namespace JobCode
