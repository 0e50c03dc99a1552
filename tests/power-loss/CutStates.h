#pragma once
// The states a power cut may leave, built from the recorder's log of a job
// and a copy of the watched folder taken before it (format in README.md).
#include <map>
#include <string>
#include <vector>

namespace powerloss {

// How the file system keeps data that was not synced.
enum class Rules {
  Ordered,  // ext4 data=ordered: a file renamed over (or truncated over) an existing one keeps its data
  Strict,   // NTFS, XFS: every file written and not synced since comes back empty
};

// The folder as it was before the job: a copy, and the inode of each of
// its files in the live folder (so the log's inodes name them).
struct Before {
  std::string copy;
  std::map<std::string, std::string> inodes;  // "dev:ino" -> path relative to the folder
};
// Copies `folder` to `copy` and notes its inodes.
Before TakeBefore(const std::string& folder, const std::string& copy);

struct CutState {
  size_t record = 0;        // the cut falls after this many records of the log
  std::string what;         // the record it falls after, for messages
  std::vector<std::string> emptied;  // files that come back empty
  std::map<std::string, std::string> files;    // path -> content ("\x01link:" + target for a link)
  std::vector<std::string> folders;
  // The inode ("dev:ino") each folder had in the job, where the log tells.
  std::map<std::string, std::string> folderInodes;
};

// Every state the rules permit at each commit point of the log (before its
// first record, after each sync, name change or removal, and at its end);
// equal states once, at most `limit` of them (evenly spread, the first and
// the last always kept). `folder` is the watched folder as the log names
// it, `after` a copy of it after the job (what a file not yet closed at a
// cut will hold comes from there).
std::vector<CutState> BuildStates(const std::string& log, const std::string& folder, const std::string& after,
                                  const Before& before, Rules rules, size_t limit);
// A key of a state's names and contents (equal states, equal keys).
std::string StateKey(const CutState& state);
// Writes a state below `into` (made fresh); a file takes the permissions
// of the file of its name below the first of `modesFrom` that has one. A
// cut keeps each folder's identity: where the platform's records (the JSON
// files in its ".nr-package" and ".nr-setup" folders) name a folder by its inode and birth
// time, they are given those of the folder written here.
void Materialize(const CutState& state, const std::string& into, const std::vector<std::string>& modesFrom = {});

}  // namespace powerloss
