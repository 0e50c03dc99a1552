#pragma once
// The installation's own folder, ".nr-setup" in the install folder: what an
// installer run stages there (7-Zip's unpack, the files its switch sets
// aside), each folder recorded in the run's ledger before it is made, and
// the record of the one switch that puts the run's files into place
// (nrplatform/StagedSwitch.h). A run works there alone, holding its lock.
//
// A cut (a kill, a power cut) leaves the record and the ledgers; whoever
// holds the folder next — the next installer run, launcher.exe before it
// starts the main program, uninstall.exe — settles it first: a switch under
// way is completed, or undone when its staged files are not all there, so
// the installation holds one whole version; then what the switch set aside
// and what killed runs staged goes. The folder itself goes once nothing is
// left in it but its record, lock and mark.
//
// Plain C++ on nrplatform: the installer, launcher.exe and uninstall.exe
// build it in. Errors are errno values.
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nrplatform/FolderLock.h"
#include "nrplatform/RootedFolder.h"
#include "nrplatform/StagedSwitch.h"
#include "nrplatform/StagingFolder.h"
#include "nrplatform/StagingLedger.h"

namespace SetupFolder {

inline constexpr char kName[] = ".nr-setup";
// Written first into a folder made here: one without it is not ours.
inline constexpr char kMarker[] = ".nr-owner";
inline constexpr char kLock[] = "setup.lock";
inline constexpr char kSwitchRecord[] = "switch.json";

// What settling found.
struct Settled {
  // A switch a cut left, completed or undone now (None: there was none).
  nr::platform::SwitchOutcome outcome = nr::platform::SwitchOutcome::None;
  // The staging folders of killed runs that went.
  std::vector<std::string> swept;
  // Why a switch a cut left could not be ended (its moves or the programs
  // it held back not made durable): the installation is not whole yet and
  // nothing may be put in place over it; 0 when none.
  int error = 0;
  // The words of the outcome for a log line ("" for none).
  std::string describe() const;
};

class Hold {
 public:
  // The own folder of `install`, held alone; an installer, launcher.exe or
  // uninstall.exe at work there is waited for. With `create` a missing one
  // is made (mode 0700) and marked first; without, ENOENT. EEXIST for a
  // ".nr-setup" that is no folder of ours (no mark), ELOOP for a link.
  static std::unique_ptr<Hold> take(nr::platform::RootedFolder& install, bool create, int* error = nullptr);
  // release().
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  // Completes or undoes a switch a cut left and removes what it set aside
  // and staged, then what killed runs staged (by their ledgers).
  Settled settle();
  // A new staging folder "<prefix>.<hex>", recorded in this run's ledger
  // before it is made (as is the folder its switch sets files aside in).
  nr::platform::StagingFolder makeStaging(std::string_view prefix, int* error = nullptr);
  // Puts what `stage` holds into the installation in one switch (`rules`:
  // StagedSwitch::plan's; no staged name may lie in this folder), recorded
  // before it starts, and removes what it set aside once it is done. The
  // staged files of `last` (names at the top: the programs a user starts,
  // which are never missing) stay out of it and then each replace the one
  // there in one rename. On a failure of the switch the installation is as
  // it was; `why` says what was refused.
  int switchIn(nr::platform::StagingFolder& stage, const std::vector<std::string>& last,
               const nr::platform::SwitchRules& rules, const nr::platform::SwitchLabels& labels,
               nr::platform::SwitchRefusal& why);

  // The run is done: its ledger goes when nothing it names is left, and the
  // folder when nothing but its record (of a switch finished), lock and
  // mark is left — the mark last. With `all` (the uninstall, once settled)
  // a record in any state, and one set aside as unreadable, go too. The
  // lock is let go.
  void release(bool all = false);

 private:
  Hold() = default;
  // Puts the programs held back by a switch that is done (the files
  // "<place>.<name>" of every "last.<hex>" staging folder here) in place,
  // in the order of their places, each in one rename over the one there,
  // and makes their names durable; `folders` gets the folders looked in.
  int placeHeldPrograms(std::set<std::string>& folders);

  nr::platform::RootedFolder m_install;
  nr::platform::RootedFolder m_own;
  nr::platform::FolderLock m_lock;
  std::shared_ptr<nr::platform::StagingLedger> m_ledger;
};

// launcher.exe before its start: settles the installation in `folder` when
// it has an own folder (an installer at work there is waited for). The
// outcome of a cut-off switch it ended; None also when it may not write
// there.
nr::platform::SwitchOutcome SettleInstallation(const std::string& folder);

}  // namespace SetupFolder
