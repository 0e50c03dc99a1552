/*
 * Checks that a file move either completes or leaves source and destination as they were, and that
 * shortcuts are written, read back and removed without touching anything else that holds their
 * name. Move tests look at both paths on disk after the call, besides its result. Cases across
 * file systems take their second folder from OtherFileSystem and are skipped when there is none.
 * Failed moves are told apart by number, while the shortcut functions report errno values.
 */
#include "nrplatform/FileMove.h"
#include "nrplatform/ShellLink.h"
#include "nrtest/TempEnv.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;
using nr::platform::MoveStage;
using nr::platform::moveFileAtomically;
using nr::test::readFile;

// A folder on another file system than the test's temporary folder, or
// empty when the machine has none.
class OtherFileSystem {
 public:
  // Keeps the new folder only if its device number differs from that of `near`. If the temporary
  // folder is itself on /dev/shm, the two are equal, the folder is removed again and dir() stays
  // empty.
  explicit OtherFileSystem(const std::string& near) {
    std::string tmpl = "/dev/shm/nrtest-move-XXXXXX";
    // mkdtemp() writes the chosen name over the X characters, so it needs the string's own
    // writable buffer.
    if (!::mkdtemp(tmpl.data())) return;
    struct stat a {}, b {};
    if (::stat(tmpl.c_str(), &a) == 0 && ::stat(near.c_str(), &b) == 0 && a.st_dev != b.st_dev)
      dir_ = tmpl;
    else
      fs::remove_all(tmpl);
  }
  // The error_code form does not throw for a failed removal; an exception leaving a destructor
  // would end the program.
  ~OtherFileSystem() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  // Must be checked for empty before use: "" + "/dst" would name a file in the root folder.
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// Files other than `keep` in a folder (leftover staging or backup files).
std::vector<std::string> strayFiles(const std::string& dir, std::initializer_list<std::string> keep) {
  // Looks at the top level only, and the order of the names is unspecified; callers ask just
  // whether the list is empty.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
  }
  return out;
}

class FileMoveTest : public nr::test::TempEnvTest {};

TEST_F(FileMoveTest, OnOneFileSystemMovesOrLeavesBothAlone) {
  // Only an existing destination without leave to replace is refused, with 183. The other two rows
  // succeed and report 0.
  const struct {
    const char* what;
    bool destinationExists;
    bool replace;
    bool ok;
    unsigned long error;
  } cases[] = {
      {"new destination", false, false, true, 0},
      {"replace an existing one", true, true, true, 0},
      {"existing one kept", true, false, false, 183},
  };
  env.makeDir("b");
  for (const auto& c : cases) {
    std::string src = env.writeFile("a/src", "new"), dst = env.path("b/dst");
    // Clears what the case before left behind; removing a missing file is no error.
    fs::remove(dst);
    if (c.destinationExists) env.writeFile("b/dst", "old");
    auto r = moveFileAtomically(src, dst, c.replace);
    EXPECT_EQ(r.ok, c.ok) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
    // The source is gone exactly when the move succeeded, so a plain copy would fail here.
    EXPECT_EQ(fs::exists(src), !c.ok) << c.what;
    EXPECT_EQ(readFile(dst), c.ok ? "new" : "old") << c.what;
  }
  // The refusals are told apart: a missing source gives 2, a missing destination folder gives 3.
  EXPECT_EQ(moveFileAtomically(env.path("a/missing"), env.path("b/x"), true).error, 2u);
  env.writeFile("a/src", "x");
  EXPECT_EQ(moveFileAtomically(env.path("a/src"), env.path("nofolder/x"), true).error, 3u);
  // A folder moves as a whole.
  env.writeFile("tree/sub/f", "f");
  ASSERT_TRUE(moveFileAtomically(env.path("tree"), env.path("moved"), false).ok);
  EXPECT_EQ(readFile(env.path("moved/sub/f")), "f");
}

TEST_F(FileMoveTest, AcrossFileSystemsCopiesThenRemovesTheSource) {
  OtherFileSystem other(env.dir());
  if (other.dir().empty()) GTEST_SKIP() << "no second file system";
  const std::string dst = other.dir() + "/dst";
  // 200003 bytes with an ending of their own, so a copy cut short or missing its last part shows.
  std::string src = env.writeFile("a/src", std::string(200000, 'x') + "end");
  ::chmod(src.c_str(), 0750);
  auto r = moveFileAtomically(src, dst, false);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(readFile(dst), std::string(200000, 'x') + "end");
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  // The copy is a new file, so the mode has to be carried over to it. The mask drops the file type
  // bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // The destination now exists, so the same call is refused with 183 and the source must keep its
  // content; with replace set it goes through.
  src = env.writeFile("a/src", "second");
  r = moveFileAtomically(src, dst, false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, 183u);
  EXPECT_EQ(readFile(src), "second");
  ASSERT_TRUE(moveFileAtomically(src, dst, true).ok);
  EXPECT_EQ(readFile(dst), "second");
  EXPECT_TRUE(strayFiles(other.dir(), {"dst"}).empty());

  env.makeDir("folder");
  // A folder moves whole within one file system, but across two it is refused with 17.
  EXPECT_EQ(moveFileAtomically(env.path("folder"), other.dir() + "/folder", false).error, 17u);
}

TEST_F(FileMoveTest, FailureAtAnyStageRollsBackToBothFilesAsTheyWere) {
  OtherFileSystem other(env.dir());
  if (other.dir().empty()) GTEST_SKIP() << "no second file system";
  // Two stages, with and without an old destination, on the same and on another file system: eight
  // cases.
  for (MoveStage stage : {MoveStage::Prepare, MoveStage::Commit})
    for (bool destinationExists : {false, true})
      for (const std::string& dir : {env.path("same"), other.dir()}) {
        SCOPED_TRACE(std::string(stage == MoveStage::Prepare ? "prepare" : "commit") +
                     (destinationExists ? ", replacing" : "") + " in " + dir);
        fs::create_directories(dir);
        const std::string src = env.writeFile("a/src", "new"), dst = dir + "/dst";
        fs::remove(dst);
        if (destinationExists) std::ofstream(dst) << "old";
        // The last argument makes the move fail at that stage. Replace is set throughout, so an
        // existing destination cannot be the reason for the failure.
        auto r = moveFileAtomically(src, dst, true, &stage);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.failedAt, stage);
        EXPECT_EQ(r.error, 5u);
        EXPECT_EQ(readFile(src), "new");
        EXPECT_EQ(fs::exists(dst), destinationExists);
        if (destinationExists) {
          EXPECT_EQ(readFile(dst), "old");
        }
        EXPECT_TRUE(strayFiles(dir, {"dst"}).empty());
      }
}

TEST_F(FileMoveTest, ShellLinkKeepsEveryFieldThroughItsTextFile) {
  // The values include what a format of one line per field finds hard: quotes, a line break, a
  // backslash and a negative number.
  nr::platform::ShellLink link{"/opt/app/launcher", "--game=1 \"a b\"", "/opt/app", "line1\nline2 \\ end",
                               7, "/opt/app/icon.ico", -2};
  const std::string path = env.path("Desktop/Game.lnk");
  int error = 0;
  // Writing does not create the missing folder; it fails with ENOENT.
  EXPECT_FALSE(nr::platform::writeShellLink(path, link, error));
  EXPECT_EQ(error, ENOENT);
  env.makeDir("Desktop");
  ASSERT_TRUE(nr::platform::writeShellLink(path, link, error));
  // In the file the line break is a backslash and an n, and a backslash is doubled, so the
  // description stays on one line. Quotes are left as they are.
  EXPECT_EQ(readFile(path),
            "[ShellLink]\nTarget=/opt/app/launcher\nArguments=--game=1 \"a b\"\nWorkingDirectory=/opt/app\n"
            "Description=line1\\nline2 \\\\ end\nShowCommand=7\nIconLocation=/opt/app/icon.ico\nIconIndex=-2\n");
  nr::platform::ShellLink back;
  ASSERT_TRUE(nr::platform::readShellLink(path, back));
  EXPECT_EQ(back.target, link.target);
  EXPECT_EQ(back.arguments, link.arguments);
  EXPECT_EQ(back.workingDirectory, link.workingDirectory);
  EXPECT_EQ(back.description, link.description);
  EXPECT_EQ(back.showCommand, 7);
  EXPECT_EQ(back.iconPath, link.iconPath);
  EXPECT_EQ(back.iconIndex, -2);
  EXPECT_TRUE(strayFiles(env.path("Desktop"), {"Game.lnk"}).empty());
  // A Target line is not enough: under another section header the file is not read as a link.
  EXPECT_FALSE(nr::platform::readShellLink(env.writeFile("x.lnk", "[Other]\nTarget=x\n"), back));
}

// Only the shortcut as it was made goes; whatever else holds its name, or
// stands where it was, stays as it is.
TEST_F(FileMoveTest, AnOwnShortcutIsRemovedOnlyWhileItIsAsMade) {
  using nr::platform::OwnLinkRemoval;
  const std::string desktop = env.makeDir("Desktop");
  const std::string at = desktop + "/Game.lnk";
  const std::string target = "/opt/app/launcher", arguments = "--game=1";
  nr::platform::ShellLink own{target, arguments, "", "", 0, "", 0};
  int error = 0;
  // Each row sets up what stands at the path. Only the shortcut as made is removed, an empty place
  // gives Gone, and the rest is Kept.
  const struct {
    const char* what;
    std::function<void()> make;
    OwnLinkRemoval result;
  } cases[] = {
      {"the shortcut as made", [&] { ASSERT_TRUE(nr::platform::writeShellLink(at, own, error)); }, OwnLinkRemoval::Removed},
      {"re-pointed by the user",
       [&] {
         nr::platform::ShellLink other = own;
         other.target = "/home/user/bin/mine";
         ASSERT_TRUE(nr::platform::writeShellLink(at, other, error));
       },
       OwnLinkRemoval::Kept},
      {"other arguments",
       [&] {
         nr::platform::ShellLink other = own;
         other.arguments = "--game=2";
         ASSERT_TRUE(nr::platform::writeShellLink(at, other, error));
       },
       OwnLinkRemoval::Kept},
      {"a user's file of the name", [&] { env.writeFile("Desktop/Game.lnk", "notes"); }, OwnLinkRemoval::Kept},
      {"a link file too big to be ours",
       [&] { env.writeFile("Desktop/Game.lnk", "[ShellLink]\nTarget=/opt/app/launcher\nArguments=--game=1\n" +
                                                   std::string(70 * 1024, '#')); },
       OwnLinkRemoval::Kept},
      {"a symbolic link to the shortcut as made",
       [&] {
         // Read through the symbolic link, the content would match in full, so the kind of file
         // has to be looked at as well.
         ASSERT_TRUE(nr::platform::writeShellLink(env.path("real.lnk"), own, error));
         fs::create_symlink(env.path("real.lnk"), at);
       },
       OwnLinkRemoval::Kept},
      {"a folder", [&] { fs::create_directory(at); }, OwnLinkRemoval::Kept},
      {"nothing", [] {}, OwnLinkRemoval::Gone},
  };
  for (const auto& c : cases) {
    // Also clears a folder, and removes a symbolic link without following it, which is why its
    // target is removed separately.
    fs::remove_all(at);
    fs::remove_all(env.path("real.lnk"));
    c.make();
    // Taken after the setup, so any difference later comes from the removal call alone.
    const auto before = nr::test::fileTree(env.dir());
    const bool wasLink = fs::is_symlink(at);
    EXPECT_EQ(nr::platform::removeOwnShellLink(at, target, arguments, error), c.result) << c.what;
    if (c.result == OwnLinkRemoval::Removed) {
      // symlink_status() does not follow links, so a dangling link would still count as present.
      EXPECT_FALSE(fs::exists(fs::symlink_status(at))) << c.what;
      continue;
    }
    EXPECT_EQ(nr::test::fileTree(env.dir()), before) << c.what;
    EXPECT_EQ(fs::is_symlink(at), wasLink) << c.what;
  }
  // Writing: over the same shortcut, never over anything else.
  ASSERT_TRUE(nr::platform::writeShellLink(at, own, error));
  // Target and arguments decide whose shortcut it is: a new icon may be written over the old file,
  // but "--game=2" makes it another shortcut and gives EEXIST.
  own.iconPath = "/new.ico";
  ASSERT_TRUE(nr::platform::writeOwnShellLink(at, own, error));
  nr::platform::ShellLink back;
  ASSERT_TRUE(nr::platform::readShellLink(at, back));
  EXPECT_EQ(back.iconPath, "/new.ico");
  own.arguments = "--game=2";
  EXPECT_FALSE(nr::platform::writeOwnShellLink(at, own, error));
  EXPECT_EQ(error, EEXIST);
  ASSERT_TRUE(nr::platform::readShellLink(at, back));
  // The file still has "--game=1", so the refused write changed nothing.
  EXPECT_EQ(back.arguments, arguments);
}

}  // namespace
