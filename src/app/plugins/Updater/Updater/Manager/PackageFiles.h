#pragma once
// The files of an unpacked launcher package, by their names as bytes: the
// check that the company signed all of them, and their move into the
// installation with what that replaced kept aside, so that a failed update
// can be undone. Names are never turned into text and back between the
// unpack, the check and the move: each one is opened, checked and moved by
// the very bytes the unpack wrote, relative to folders held open.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace Nerith::PackageFiles {

// The name of a file the updater keeps for a rollback, in the rollback
// folder: the saved launcher.exe.
constexpr const char kSavedLauncherName[] = "launcher.exe";

struct Entry {
  std::string name;  // relative, "/"-separated
  bool folder = false;
  dev_t device = 0;  // a file's identity when it was checked
  ino_t inode = 0;
};

struct Checked {
  std::string version;         // the version the signed list names
  std::vector<Entry> entries;  // in the order they are put in place
};

// Whether a file is code: a program or library by its name, an ELF image,
// or a file anyone may run. `fd` is the file open for reading.
bool IsProgramOrLibrary(const std::string& name, int fd, mode_t mode);

// Checks the unpacked package in `folder`: every entry is a plain folder or
// file whose name can be represented; its list of files is signed by the
// company and names every other file with its SHA-256 digest; programs and
// libraries carry the company's own signature too. False with the reason.
bool Check(const std::string& folder, Checked& out, std::string& why);

// The SHA-256 digest of the file at `path` (not through a link); "" when it
// cannot be read.
std::string DigestOf(const std::string& path);

// Puts checked packages into an installation and undoes that.
class Placement {
 public:
  // `installFolder` receives the files; `rollbackFolder` is the updater's
  // own folder for this update (made by it, beside the installation).
  Placement(std::string installFolder, std::string rollbackFolder);

  // Moves every entry of `checked` from `stagingFolder` into the
  // installation: a folder missing there is made, a file replaces the one
  // there (kept aside in the rollback folder first). A link, or a file where
  // a folder belongs (and the reverse), is in the way. Every file put in
  // place must be the very file that was checked. `moved` runs after each
  // file. False with the reason; what was done stays recorded for Undo.
  bool PutInPlace(const std::string& stagingFolder, const Checked& checked, const std::function<void()>& moved,
                  std::string& why);
  // Replaces the file `to` of the installation with a copy of the placed
  // file `from`, which must still be the file that was checked. What `to`
  // held before is the rollback folder's `kept`, with `keptDigest` (both
  // empty when there was nothing to keep). False with the reason.
  bool CopyInPlace(const Entry& from, const std::string& to, const std::string& kept, const std::string& keptDigest,
                   std::string& why);

  // Restores what this update replaced, each kept file only when it still
  // holds the digest it had and, for a program or library, the company's
  // signature; removes the files it put where nothing was and the folders
  // it made, when they are empty. The names that could not be restored.
  std::vector<std::string> Undo();

 private:
  struct Kept {
    std::string name, kept, digest;
  };
  struct Placed {
    std::string name;
    dev_t device;
    ino_t inode;
  };
  std::string m_install, m_rollback;
  std::vector<Placed> m_placed;
  std::vector<Kept> m_replaced;
  std::vector<std::string> m_madeFolders;
  int m_keptCount = 0;
};

}  // namespace Nerith::PackageFiles
