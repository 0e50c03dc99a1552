#pragma once
// The record of the staging folders one owner (a job) makes below a folder
// of the platform's own, kept so that what an owner left there when it was
// killed can be told from anything else and removed: only the folders it
// made, and each only while it is still the folder made.
//
// A ledger is a file "made.<12 hex digits>" in that folder, appended to
// one line a step, each line in one write: the name of a folder about to
// be made, the folder made (its name and identity), the name of one
// discarded. A torn last line (a kill) is ignored. Format:
// platform/README.md ("Staging ledgers").
//
// sweep() is for a time when no owner works in the folder (the caller's
// lock tells). Every folder a ledger names as made and not discarded goes
// whole (RootedFolder::removeMadeTree: only while it is the folder made),
// one only named as about to be made goes while it is empty, and a ledger
// goes once nothing it names is left. Nothing else is touched.
//
// A ledger may be used from several threads at once.
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nrplatform/RootedFolder.h"
#include "nrplatform/StagingFolder.h"

namespace nr::platform {

class StagingLedger : public std::enable_shared_from_this<StagingLedger> {
 public:
  // A new ledger below `parent` (made exclusively, mode 0600).
  static std::shared_ptr<StagingLedger> create(const RootedFolder& parent, int* error = nullptr);
  // Closes the file; the ledger stays as it is (as a kill leaves it).
  ~StagingLedger();
  StagingLedger(const StagingLedger&) = delete;
  StagingLedger& operator=(const StagingLedger&) = delete;

  // Its file name below the parent.
  const std::string& name() const { return m_name; }
  // A new staging folder below the parent, "<prefix>.<12 hex digits>"
  // (StagingFolder::make), recorded before and after it is made; its
  // discard() is recorded too, and so is every folder made beside it
  // (StagingFolder::makeBeside).
  StagingFolder make(std::string_view prefix, int* error = nullptr);
  // The owner is done: the ledger goes when no folder it names is still
  // there as made; else it stays for the next sweep.
  void close();

  // A name sweep() takes for a ledger.
  static bool isLedgerName(std::string_view name);

  struct Swept {
    std::vector<std::string> removed;                         // folders removed
    std::vector<std::pair<std::string, std::string>> left;    // a name a ledger names, and why it stays
    std::vector<std::string> ledgers;                         // ledgers found
  };
  // Removes what the ledgers below `parent` name (see above), but for the
  // folders named in `keep`.
  static Swept sweep(RootedFolder& parent, const std::set<std::string>& keep);

 private:
  friend class StagingFolder;
  StagingLedger() = default;

  // The steps of a folder's life.
  int noteMaking(const std::string& folder);
  int noteMade(const std::string& folder, const EntryInfo& identity);
  void noteGone(const std::string& folder);
  int append(const std::string& line);

  std::mutex m_mutex;
  RootedFolder m_parent;
  std::string m_name;
  int m_fd = -1;
  // Made and not discarded, by name.
  std::vector<std::pair<std::string, EntryInfo>> m_live;
};

}  // namespace nr::platform
