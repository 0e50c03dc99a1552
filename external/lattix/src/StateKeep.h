#pragma once
// The state of a chunk folder as this process last wrote or read and checked
// it, kept for the tasks that follow (a job's download after its queries, the
// repair after the download), so that a job reads and parses the state's
// text once. Kept in a compact form of the engine's own in an unnamed file in
// the temp folder (never in memory between tasks), found by the chunk
// folder's identity and taken only while the state file there has exactly the
// identity it had (device, inode, size, both change times): a file changed
// or replaced since is read again.
#include "OwnDoc.h"

namespace lattix::detail {

// Keeps `doc`, the state the file with `stamp` in the chunk folder `folder`
// holds, in place of what was kept for that folder; nothing when the temp
// folder cannot take it.
void keepState(const EntryInfo& folder, const LattixStamp& stamp, const OwnDoc& doc);

// The state kept for `folder` into `out` when its file still has `stamp`;
// false when none is kept for it, the file has changed, or the kept form does
// not read back whole (it is then dropped).
bool keptState(const EntryInfo& folder, const LattixStamp& stamp, OwnDoc* out);

// Forgets what is kept for `folder` (its state file is set aside or removed).
void forgetState(const EntryInfo& folder);

}  // namespace lattix::detail
