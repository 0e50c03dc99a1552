#pragma once
// Puts what a staging folder holds into a target folder in one recorded
// step: all of it, or nothing.
//
// plan() walks the staging folder (a link or a special file in it is
// refused) and looks at every name in the target through the layer: a link
// on the way or at the name, a folder where a file goes, a file where a
// folder goes, a file the caller's rules do not say the platform wrote, or
// a name the rules keep for others, refuses the whole switch before
// anything changes. run() writes the record, sets aside every file to be
// replaced or removed (into a staging folder of its own beside the stage)
// and renames each staged file into place; a failure undoes every step, so
// the target is as it was, byte for byte. A kill leaves the record: the
// next resume() completes the switch when every staged file is still there
// (each was checked before), else undoes it, so the target holds one whole
// version, and the record says which. finish() removes what is left aside
// once the caller has recorded the outcome.
//
// The stage must lie in `records`, the folder of the platform's own that
// holds the record. Record format: platform/README.md ("Staged switches").
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "nrplatform/RootedFolder.h"
#include "nrplatform/StagingFolder.h"

namespace nr::platform {

// Why a switch was refused or failed: an errno value (ELOOP a link in the
// way, EEXIST a file the platform did not write, EISDIR a folder where a
// file goes, ENOTDIR a file where a folder goes, EPERM a name the rules
// keep, EINVAL a staged entry that is no file), the name it concerns and
// words.
struct SwitchRefusal {
  int error = 0;
  std::string name;
  std::string reason;
};

struct SwitchRules {
  // The target's file at the name is the platform's and may be replaced
  // or removed. Unset: none is.
  std::function<bool(const std::string& name)> mayReplace;
  // A staged file may be put at the name. Unset: every name.
  std::function<bool(const std::string& name)> mayPlace;
};

// A file the plan found in the target: its inode and the time its status
// last changed (a file made anew under a freed inode number differs).
struct SeenFile {
  std::uint64_t inode = 0;
  std::int64_t changed = 0;
  bool operator==(const SeenFile& o) const { return inode == o.inode && changed == o.changed; }
};

struct SwitchPlan {
  std::vector<std::string> files;     // staged, each to the same name in the target, in name order
  std::vector<std::string> replaced;  // target files the staged ones replace
  std::vector<std::string> removals;  // target files that go
  std::vector<std::string> folders;   // target folders the switch makes, outermost first
  // The target's file at each name of `replaced` and `removals`: run()
  // sets one aside only while it is still that file.
  std::map<std::string, SeenFile> seen;
};

// What the record names besides the steps: the version switched to
// (`label`), the one before (`previous`) and whose files they are (`tag`).
struct SwitchLabels {
  std::string label;
  std::string previous;
  std::string tag;
};

struct SwitchRecord {
  std::string state;  // "switching", "done", "undone" or "finished"
  SwitchLabels labels;
  std::vector<std::string> files;
  std::vector<std::string> replaced;  // target files the staged ones replace
  std::vector<std::string> removals;
  // The staging folders it names (a "finished" record names none).
  std::string stage;
  std::string aside;
};

enum class SwitchOutcome {
  None,       // no switch under way
  Completed,  // the target holds the switched version (record "done")
  Undone,     // the target holds the version before (record "undone")
};

class StagedSwitch {
 public:
  // What run() gives back when a fault hook ended it as a kill would.
  static constexpr int kKilled = EINTR;

  // Checks a switch of the whole stage, with the target files `removals`
  // going too (those that are no file of the platform's are left out).
  static int plan(const StagingFolder& stage, const RootedFolder& target, const std::vector<std::string>& removals,
                  const SwitchRules& rules, SwitchPlan& plan, SwitchRefusal& why);
  // Runs a plan. EBUSY while another switch of the record is under way
  // (resume it first). On a failure the target is as before and the record
  // says "undone"; a name that no longer holds what the plan saw there (a
  // file that came since, or another in place of one it replaces) fails it
  // with EEXIST, that file kept.
  static int run(RootedFolder& records, std::string_view recordName, StagingFolder& stage, RootedFolder& target,
                 const SwitchPlan& plan, const SwitchLabels& labels, SwitchRefusal* why = nullptr);
  // Completes or undoes a switch that a kill cut off; `record` gets the
  // record as it stands afterwards. A record that cannot be read (a link at
  // its name is never followed: ELOOP), or whose folders are not the ones
  // it names, is set aside as `<name>.bad`.
  //
  // A record decides nothing a plan could not: before anything moves,
  // every file in the target it would set aside, discard or hand to an
  // owner must be one `platformsFile` says the platform may replace (unset:
  // any), or one the switch itself put there (born after its stage, where
  // the file system keeps birth times). A record naming another file is
  // set aside (EPERM), nothing touched. When the moves cannot be made
  // durable (a write-back error) the record stays as it was: None, with
  // the error, and the next resume ends the switch.
  static SwitchOutcome resume(RootedFolder& records, std::string_view recordName, RootedFolder& target,
                              SwitchRecord* record = nullptr, int* error = nullptr,
                              const std::function<bool(const std::string& name)>& platformsFile = {});
  // Removes the stage and what was set aside of a switch that is done or
  // undone; the record then says "finished" and keeps its labels.
  static int finish(RootedFolder& records, std::string_view recordName);
  // The record (ENOENT without one, EINVAL for one that does not read).
  static int read(const RootedFolder& records, std::string_view recordName, SwitchRecord& record);

  // Test hook: called at each step ("recorded", "aside", "move", "moved",
  // "finish"); true ends the switch there as a kill would (kKilled). The
  // variable NR_STAGED_SWITCH_FAULT_AT=<step>[:N] ends the process with
  // status 86 at the N-th pass of a step instead.
  using FaultHook = std::function<bool(const char* point)>;
  static void setFaultHook(FaultHook hook);
};

}  // namespace nr::platform
