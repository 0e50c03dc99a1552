#pragma once
// A fresh, empty folder the layer makes for a program we start (an
// unpacker, a patch tool) and for what it writes: the only folder such a
// program is given. It lies in a folder of the platform's own (beside or
// below the folder the files are meant for, on the same file system), under
// a name the layer picks and makes exclusively, so no entry of a user's is
// ever in it. What a program wrote there is walked with the layer (a link,
// or anything but a file or a folder, is refused) and moved where it
// belongs through a RootedFolder (StagedSwitch).
//
// Errors are errno values, as RootedFolder's. Not for use from two threads
// at once.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nrplatform/RootedFolder.h"

namespace nr::platform {

class StagingLedger;

class StagingFolder {
 public:
  StagingFolder() = default;
  StagingFolder(StagingFolder&&) noexcept = default;
  StagingFolder& operator=(StagingFolder&&) noexcept = default;
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  // A new folder below `parent` named `prefix`, "." and random hex digits,
  // mode 0700.
  static StagingFolder make(RootedFolder& parent, std::string_view prefix, int* error = nullptr);
  // The same under exactly `name`: EEXIST when anything is there.
  static StagingFolder makeNamed(RootedFolder& parent, std::string_view name, int* error = nullptr);
  // A new folder beside this one (same parent, `prefix`, "." and random
  // hex digits), recorded in this one's ledger when it has one
  // (StagingLedger).
  StagingFolder makeBeside(std::string_view prefix, int* error = nullptr);
  // A staging folder made earlier (its name and identity from a record):
  // ESTALE when another folder is in its place, ELOOP for a link.
  static StagingFolder reopen(const RootedFolder& parent, std::string_view name, const EntryInfo& made,
                              int* error = nullptr);

  bool isOpen() const { return m_folder.isOpen(); }
  // Its name below the parent.
  const std::string& name() const { return m_name; }
  // The path handed to a program we start, and for log texts.
  const std::string& path() const { return m_folder.path(); }
  // Device, inode and birth time of the folder made.
  const EntryInfo& identity() const { return m_made; }
  // The staged files, through the layer.
  RootedFolder& files() { return m_folder; }
  const RootedFolder& files() const { return m_folder; }

  // Nothing is in it.
  bool isEmpty() const;
  // The files below it (names from the folder, "/"-separated, in name
  // order), and when asked the folders. A link, or an entry that is neither
  // a file nor a folder, ends the walk: ELOOP or EINVAL, and `bad` names it.
  int walk(std::vector<std::string>& files, std::vector<std::string>* folders = nullptr,
           std::string* bad = nullptr) const;

  // The file `fromName` below `from` (never a link) becomes the staged
  // file `name`: a second name of the same file where the file system
  // allows, else a copy. Folders on the way are made. The original is only
  // read.
  int linkIn(const RootedFolder& from, std::string_view fromName, std::string_view name);
  // Moves the file `fromName` below `from` (same file system) to the staged
  // `name`, folders on the way made; with `replace` a staged file there
  // goes.
  int moveIn(RootedFolder& from, std::string_view fromName, std::string_view name, bool replace);
  // Moves a staged file to another staged name.
  int rename(std::string_view from, std::string_view to, bool replace);

  // Removes the folder whole, only while it is the one made (ESTALE
  // otherwise; nothing removed). The object is closed.
  int discard();

 private:
  friend class StagingLedger;
  static StagingFolder opened(const RootedFolder& parent, std::string name, int* error);
  // make(), with each step noted in `ledger` (none: as make()).
  static StagingFolder makeRecorded(RootedFolder& parent, std::string_view prefix,
                                    const std::shared_ptr<StagingLedger>& ledger, int* error);

  std::shared_ptr<StagingLedger> m_ledger;
  RootedFolder m_parent;
  RootedFolder m_folder;
  std::string m_name;
  EntryInfo m_made;
};

}  // namespace nr::platform
