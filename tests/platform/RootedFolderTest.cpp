/*
 * Runs RootedFolder against a real folder tree whose links lead out to files that must stay
 * untouched. Its calls take names relative to the open folder and return 0 or an errno value, so
 * the tests check the exact reason for a refusal as well as the refusal. The fixture builds the
 * tree, opens the game folder and then records the user's files; several tests end by comparing
 * with that record. Effects are mostly looked up through std::filesystem on full paths, so a wrong
 * answer from the class cannot hide what happened on disk.
 */
#include "nrplatform/RootedFolder.h"
#include "nrtest/TempEnv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using nr::platform::EntryKind;
using nr::platform::FolderEntry;
using nr::platform::RootedFolder;

// A game folder beside the user's own files, with links into them.
class RootedFolderTest : public nr::test::TempEnvTest {
 protected:
  // Two links lead from game into user: saves to a folder and data/photo.png to a file. A test can
  // so meet a link in the middle of a name (saves/chapter1.txt) and at its end. A failed ASSERT
  // here keeps the test body from running.
  void SetUp() override {
    nr::test::TempEnvTest::SetUp();
    env.writeFile("user/thesis/chapter1.txt", "my thesis");
    env.writeFile("user/photo.png", "a photo");
    env.writeFile("game/data/a.pak", "pak");
    fs::create_directory_symlink(env.path("user/thesis"), env.path("game/saves"));
    fs::create_symlink(env.path("user/photo.png"), env.path("game/data/photo.png"));
    // Starts at -1 so that the 0 expected below must have been written by open().
    int err = -1;
    root = RootedFolder::open(env.path("game"), &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(root.isOpen());
    before = nr::test::fileTree(env.path("user"));
  }
  // The record covers the user folder alone, so the two links, which lie in game, are checked
  // separately. A test that moves or replaces one of them has to compare with before directly.
  void expectUserFilesIntact() {
    EXPECT_EQ(nr::test::fileTree(env.path("user")), before);
    EXPECT_TRUE(fs::is_symlink(env.path("game/saves")));
    EXPECT_TRUE(fs::is_symlink(env.path("game/data/photo.png")));
  }
  // Open on the game folder for the whole test, also while a test changes the tree underneath it.
  RootedFolder root;
  // What fileTree() gave for the user folder before the test body ran.
  std::map<std::string, std::string> before;
};

TEST_F(RootedFolderTest, NamesThatLeaveOrBlurTheFolderAreRefusedByEveryCall) {
  // Some of these leave the folder and others are only a second spelling of a name inside it, such
  // as data//a.pak. The last needs its length of 6: as a plain literal it would end at the zero
  // byte and become the valid name "data".
  const std::string names[] = {"", "/etc/passwd", "..", "../user/photo.png", "data/../../user", "./data", "data/.",
                               "data//a.pak", "data/", std::string("data\0x", 6)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(RootedFolder::validName(name));
    nr::platform::EntryInfo info;
    std::string data;
    std::vector<FolderEntry> entries;
    int fd = -1;
    EXPECT_EQ(root.stat(name, info), EINVAL);
    EXPECT_EQ(root.readFile(name, data, 100), EINVAL);
    EXPECT_EQ(root.writeFile(name, "x"), EINVAL);
    EXPECT_EQ(root.openFile(name, O_RDONLY, 0, fd), EINVAL);
    EXPECT_EQ(root.makeFolders(name), EINVAL);
    EXPECT_EQ(root.list(name, entries), EINVAL);
    EXPECT_EQ(root.removeFile(name), EINVAL);
    EXPECT_EQ(root.removeEntry(name), EINVAL);
    EXPECT_EQ(root.removeTree(name), EINVAL);
    // The bad name stands once at each end while the other end is valid, so EINVAL can only come
    // from the bad one. The same holds for the two exchanges below.
    EXPECT_EQ(root.rename(name, "moved", true), EINVAL);
    EXPECT_EQ(root.rename("data/a.pak", name, true), EINVAL);
    EXPECT_EQ(root.exchange(name, root, "data/a.pak"), EINVAL);
    EXPECT_EQ(root.exchange("data/a.pak", root, name), EINVAL);
  }
  EXPECT_TRUE(RootedFolder::validName("data/a.pak"));
  // Only a part that is exactly ".." goes up; a part that merely begins with dots is an ordinary
  // name.
  EXPECT_TRUE(RootedFolder::validName("..hidden/.x"));
  EXPECT_TRUE(fs::exists(env.path("game/data/a.pak")));
  expectUserFilesIntact();
}

// No name that passes the layer is special on Windows: every part is
// judged, and the refusal is EINVAL with a text that names the classes.
TEST_F(RootedFolderTest, NamesWindowsReadsAsAnotherFileAreRefusedAtEveryPart) {
  // The fault stands in the first part (aux.txt/x), a middle one (data/TEXTUR~1/a) or the last
  // (data/CON), so checking just the final part would not do. relativeName() would turn data\a.pak
  // into data/a.pak; here it is refused as it stands.
  const std::string names[] = {"nul",           "data/CON",         "aux.txt/x",       "data/com1.log",
                               "LPT\xC2\xB9",   "a.exe:hidden",     "data:$DATA/a",    "readme.txt.",
                               "data /a.pak",   "data/TEXTUR~1/a",  "data\\a.pak",     "a|b",
                               "tab\tname",     "bad\xFF"};
  // Taken before the loop because a POSIX file system would accept many of these names as ordinary
  // ones: a call that let one through would leave a new entry, which the comparison at the end
  // shows.
  const auto game = nr::test::fileTree(env.path("game"));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_NE(RootedFolder::nameFault(name), nr::platform::NameFault::None);
    std::string data;
    EXPECT_EQ(root.writeFile(name, "x"), EINVAL);
    EXPECT_EQ(root.makeFolders(name), EINVAL);
    EXPECT_EQ(root.readFile(name, data, 100), EINVAL);
    EXPECT_EQ(root.rename("data/a.pak", name, false), EINVAL);
  }
  EXPECT_EQ(RootedFolder::nameFault("data/aux.txt"), nr::platform::NameFault::Device);
  EXPECT_NE(RootedFolder::errorText(EINVAL).find("a device, a stream, a trailing dot or blank, a short name"),
            std::string::npos);
  EXPECT_EQ(nr::test::fileTree(env.path("game")), game);
}

// stat() is the exception among these calls: a link at the end of the name is described as a link
// with result 0, while a link on the way there gives ELOOP as elsewhere.
TEST_F(RootedFolderTest, ALinkOnTheWayOrAtTheNameIsNeverFollowedNorRemoved) {
  nr::platform::EntryInfo info;
  ASSERT_EQ(root.stat("saves", info), 0);
  EXPECT_EQ(info.kind, EntryKind::Link);
  EXPECT_EQ(root.stat("saves/chapter1.txt", info), ELOOP);
  // kind() has no way to return an error, so None means a blocked way as well as a missing entry.
  // It does not prove that the name is free.
  EXPECT_EQ(root.kind("saves/chapter1.txt"), EntryKind::None);
  std::string data;
  EXPECT_EQ(root.readFile("saves/chapter1.txt", data, 100), ELOOP);
  EXPECT_EQ(root.readFile("data/photo.png", data, 100), ELOOP);
  EXPECT_EQ(root.writeFile("saves/chapter1.txt", "gone"), ELOOP);
  EXPECT_EQ(root.writeFile("data/photo.png", "gone"), ELOOP);
  int fd = -1;
  // With O_TRUNC a followed link would empty the user's photo at the open itself, before any
  // write.
  EXPECT_EQ(root.openFile("data/photo.png", O_WRONLY | O_TRUNC, 0, fd), ELOOP);
  EXPECT_EQ(root.openFile("saves/new.txt", O_WRONLY | O_CREAT, 0644, fd), ELOOP);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(root.makeFolders("saves/deeper/still"), ELOOP);
  EXPECT_EQ(root.removeFile("saves/chapter1.txt"), ELOOP);
  EXPECT_EQ(root.removeFile("saves"), ELOOP);
  EXPECT_EQ(root.removeFile("data/photo.png"), ELOOP);
  EXPECT_EQ(root.removeEntry("saves"), ELOOP);
  EXPECT_EQ(root.removeEmptyFolder("saves"), ELOOP);
  EXPECT_EQ(root.removeTree("saves"), ELOOP);
  // The four renames cover a link on the way to the target, on the way to the source, as the
  // source itself and as the target to be replaced.
  EXPECT_EQ(root.rename("data/a.pak", "saves/a.pak", true), ELOOP);
  EXPECT_EQ(root.rename("saves/chapter1.txt", "stolen.txt", true), ELOOP);
  EXPECT_EQ(root.rename("saves", "moved", true), ELOOP);
  EXPECT_EQ(root.rename("data/a.pak", "data/photo.png", true), ELOOP);
  std::vector<FolderEntry> entries;
  EXPECT_EQ(root.list("saves", entries), ELOOP);
  int err = 0;
  EXPECT_FALSE(root.openFolder("saves", &err).isOpen());
  EXPECT_EQ(err, ELOOP);
  EXPECT_EQ(RootedFolder::errorText(ELOOP), "a link is in the way");
  expectUserFilesIntact();
}

TEST_F(RootedFolderTest, AFolderSwappedForALinkAfterTheOpenIsNotFollowed) {
  // The folder is walked at every call, so a swap between calls is seen.
  ASSERT_EQ(root.writeFile("data/b.txt", "b"), 0);
  fs::rename(env.path("game/data"), env.path("game/data.old"));
  fs::create_directory_symlink(env.path("user"), env.path("game/data"));
  // user/photo.png exists, so following the new link would overwrite a real file. The root was
  // opened before the swap and still has to notice it.
  EXPECT_EQ(root.writeFile("data/photo.png", "gone"), ELOOP);
  EXPECT_EQ(root.removeTree("data"), ELOOP);
  // expectUserFilesIntact() would fail here: game/data/photo.png now leads through the new link to
  // the plain file in user, which is no link.
  EXPECT_EQ(nr::test::fileTree(env.path("user")), before);
}

TEST_F(RootedFolderTest, ATreeIsRemovedWithoutItsLinksOrWhatTheyLeadTo) {
  env.writeFile("game/data/deep/x.bin", "x");
  std::vector<std::string> left;
  // The removal does not stop at the link: a.pak and deep go, the link stays, and so data itself
  // cannot go, hence ENOTEMPTY. The list names the link relative to the root and leaves out the
  // folder that remains because of it.
  EXPECT_EQ(root.removeTree("data", &left), ENOTEMPTY);
  EXPECT_EQ(left, std::vector<std::string>{"data/photo.png"});
  EXPECT_FALSE(fs::exists(env.path("game/data/a.pak")));
  EXPECT_FALSE(fs::exists(env.path("game/data/deep")));
  EXPECT_TRUE(fs::is_symlink(env.path("game/data/photo.png")));
  expectUserFilesIntact();

  env.writeFile("game/mine/a/b.txt", "b");
  EXPECT_EQ(root.removeTree("mine"), 0);
  EXPECT_FALSE(fs::exists(env.path("game/mine")));
  EXPECT_EQ(root.removeTree("data/photo.png"), ELOOP);
  EXPECT_EQ(root.removeEmptyFolder("data"), ENOTEMPTY);
}

TEST_F(RootedFolderTest, ATreeTheCallerMadeGoesWholeWithItsLinksNeverFollowed) {
  // An unpack folder the caller made, into which a program it ran wrote
  // links to the user's files and folders, and a folder nobody may write to.
  ASSERT_EQ(root.makeFolder("unpack"), 0);
  // Taken right after the folder is made, since this identity is what later proves to
  // removeMadeTree() that the name still holds the same folder.
  const nr::platform::EntryInfo made = root.openFolder("unpack").identity();
  env.writeFile("game/unpack/v/a.bin", "a");
  fs::create_directory_symlink(env.path("user/thesis"), env.path("game/unpack/v/docs"));
  fs::create_symlink(env.path("user/photo.png"), env.path("game/unpack/photo.png"));
  // A relative link counts from the folder it lies in: from game/unpack/v the three steps up pass
  // unpack and game, then user is entered beside game.
  fs::create_symlink("../../../user", env.path("game/unpack/v/up"));
  env.writeFile("game/unpack/locked/b.bin", "b");
  // Deleting b.bin needs write permission on the folder that holds it, so the removal must regain
  // that permission before it can return 0.
  fs::permissions(env.path("game/unpack/locked"), fs::perms::owner_read | fs::perms::owner_exec);
  // Only the folder that was made: not another one made later in its place,
  // not a link put there, not a folder the caller did not make.
  env.writeFile("game/other/c.bin", "c");
  fs::create_directory_symlink(env.path("game/unpack"), env.path("game/unpack-link"));
  EXPECT_EQ(root.removeMadeTree("other", made), ESTALE);
  // This link leads to the very folder that made describes, so a check that followed it would find
  // a match. ELOOP shows that the link is refused whatever it leads to.
  EXPECT_EQ(root.removeMadeTree("unpack-link", made), ELOOP);
  EXPECT_EQ(root.removeMadeTree("saves", made), ELOOP);
  // An identity that was never filled in matches no folder; it does not stand for "any".
  EXPECT_EQ(root.removeMadeTree("unpack", nr::platform::EntryInfo()), ESTALE);
  EXPECT_TRUE(fs::exists(env.path("game/other/c.bin")));
  EXPECT_TRUE(fs::exists(env.path("game/unpack/v/a.bin")));

  // Unlike removeTree(), which leaves links and returns ENOTEMPTY, this deletes the links inside
  // as entries of their own, so the whole folder goes.
  EXPECT_EQ(root.removeMadeTree("unpack", made), 0);
  EXPECT_FALSE(fs::exists(env.path("game/unpack")));
  EXPECT_TRUE(fs::is_symlink(env.path("game/unpack-link")));
  expectUserFilesIntact();

  // Made again it is another folder (where the file system tells it apart:
  // another inode, or the same one born later).
  ASSERT_EQ(root.makeFolder("unpack"), 0);
  const nr::platform::EntryInfo again = root.openFolder("unpack").identity();
  // An inode number can be given out again at once. If it is the same and both birth fields are
  // zero, nothing tells the two folders apart, and the check is skipped.
  if (again.inode != made.inode || again.bornSeconds || again.bornNanoseconds) {
    EXPECT_EQ(root.removeMadeTree("unpack", made), ESTALE);
    EXPECT_TRUE(fs::is_directory(env.path("game/unpack")));
  }
}

TEST_F(RootedFolderTest, ModesAreSetOnFilesAndFoldersNeverThroughALink) {
  nr::platform::EntryInfo info;
  ASSERT_EQ(root.setMode("data/a.pak", 0600), 0);
  ASSERT_EQ(root.stat("data/a.pak", info), 0);
  EXPECT_EQ(info.mode, 0600u);
  EXPECT_EQ(root.setMode("data", 0700), 0);
  // Masking with perms::all keeps the nine permission bits, and owner_all is 0700, the mode just
  // set.
  EXPECT_EQ((fs::status(env.path("game/data")).permissions() & fs::perms::all), fs::perms::owner_all);
  const fs::perms photo = fs::status(env.path("user/photo.png")).permissions();
  EXPECT_EQ(root.setMode("data/photo.png", 0777), ELOOP);
  EXPECT_EQ(root.setMode("saves/chapter1.txt", 0777), ELOOP);
  EXPECT_EQ(fs::status(env.path("user/photo.png")).permissions(), photo);
  EXPECT_EQ(root.setMode("missing", 0644), ENOENT);
  // The folder's own identity, with when it was made where the file system tells.
  const nr::platform::EntryInfo self = root.identity();
  struct stat st {};
  ASSERT_EQ(::stat(env.path("game").c_str(), &st), 0);
  EXPECT_EQ(self.inode, st.st_ino);
  EXPECT_EQ(self.device, st.st_dev);
}

TEST_F(RootedFolderTest, FilesAreWrittenWholeAndFoldersMadeAsListed) {
  std::vector<std::string> made;
  ASSERT_EQ(root.makeFolders("data/x/y", &made), 0);
  // data was there already, so only the two folders really made are listed, outer before inner.
  EXPECT_EQ(made, (std::vector<std::string>{"data/x", "data/x/y"}));
  // Asking again is no error, and the list keeps its two earlier names without gaining any.
  EXPECT_EQ(root.makeFolders("data/x/y", &made), 0);
  EXPECT_EQ(made.size(), 2u);
  ASSERT_EQ(root.writeFile("data/x/y/f.txt", "first"), 0);
  ASSERT_EQ(root.writeFile("data/x/y/f.txt", "second"), 0);
  std::string data;
  ASSERT_EQ(root.readFile("data/x/y/f.txt", data, 100), 0);
  EXPECT_EQ(data, "second");
  // "second" has 6 bytes against a limit of 3: the read fails rather than giving back a cut text.
  EXPECT_EQ(root.readFile("data/x/y/f.txt", data, 3), EFBIG);
  std::vector<FolderEntry> entries;
  ASSERT_EQ(root.list("data/x/y", entries), 0);
  ASSERT_EQ(entries.size(), 1u);  // no temporary file left
  EXPECT_EQ(entries[0].name, "f.txt");
  EXPECT_EQ(entries[0].kind, EntryKind::File);
  EXPECT_EQ(root.writeFile("data/x", "over a folder"), EISDIR);
  EXPECT_EQ(root.removeFile("data/x"), EISDIR);
  EXPECT_EQ(root.removeFile("data/none"), ENOENT);
  EXPECT_EQ(root.kind("data/none/deeper"), EntryKind::None);
  // A file where a folder is needed gives ENOTDIR, unlike a link there, which gives ELOOP.
  EXPECT_EQ(root.writeFile("data/a.pak/inner", "x"), ENOTDIR);
  // A pipe in a file's place neither blocks a read nor is taken for a file.
  ASSERT_EQ(::mkfifo(env.path("game/data/pipe").c_str(), 0600), 0);
  // An ordinary open for reading would wait for a writer that never comes, so a mistake here shows
  // as a hanging test, not as a failed one.
  EXPECT_EQ(root.readFile("data/pipe", data, 100), EINVAL);
}

TEST_F(RootedFolderTest, RenamesStayBelowTheirFolders) {
  EXPECT_EQ(root.writeFile("data/b.txt", "b"), 0);
  // The last argument decides whether an existing target may be replaced; without it the target
  // stays and EEXIST is returned.
  EXPECT_EQ(root.rename("data/b.txt", "data/a.pak", false), EEXIST);
  EXPECT_EQ(root.rename("data/b.txt", "data/a.pak", true), 0);
  std::string data;
  ASSERT_EQ(root.readFile("data/a.pak", data, 10), 0);
  EXPECT_EQ(data, "b");
  int err = -1;
  // The true lets open() make the folder. Without it a missing folder gives ENOENT, as
  // OnlyARealFolderOpens shows.
  RootedFolder other = RootedFolder::open(env.path("other"), &err, true);
  ASSERT_EQ(err, 0);
  EXPECT_EQ(root.renameTo("data/a.pak", other, "a.pak", false), 0);
  EXPECT_TRUE(fs::exists(env.path("other/a.pak")));
  EXPECT_EQ(other.renameTo("a.pak", root, "saves/a.pak", false), ELOOP);
  EXPECT_TRUE(fs::exists(env.path("other/a.pak")));
  expectUserFilesIntact();
}

// A record not to be read goes aside: a file, or a link itself (what it
// names stays as it is), over an earlier one set aside; a folder at either
// end is refused.
TEST_F(RootedFolderTest, ARecordIsSetAsideAsAFileOrAsTheLinkItself) {
  // rename() refuses a link with ELOOP; setAside() moves the link itself, because a link found in
  // a record's place has to get out of the way too.
  EXPECT_EQ(root.setAside("data/photo.png", "data/photo.png.bad"), 0);
  EXPECT_TRUE(fs::is_symlink(env.path("game/data/photo.png.bad")));
  // symlink_status() looks at the name itself. A plain exists() would follow a link, and a
  // dangling one left behind would count as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(env.path("game/data/photo.png"))));
  ASSERT_EQ(root.writeFile("data/photo.png", "record"), 0);
  // The earlier .bad is still the link to the user's photo. It must be replaced as an entry, for
  // writing through it would change the photo.
  EXPECT_EQ(root.setAside("data/photo.png", "data/photo.png.bad"), 0);
  std::string data;
  ASSERT_EQ(root.readFile("data/photo.png.bad", data, 10), 0);
  EXPECT_EQ(data, "record");
  EXPECT_EQ(root.setAside("data/photo.png", "data/photo.png.bad"), ENOENT);
  EXPECT_EQ(root.setAside("data/a.pak", "data"), EISDIR);
  EXPECT_EQ(root.setAside("saves/chapter1.txt", "x"), ELOOP);
  // Only the user's files are compared, as the link data/photo.png has been moved on purpose.
  EXPECT_EQ(nr::test::fileTree(env.path("user")), before);
  EXPECT_TRUE(fs::exists(env.path("game/data/a.pak")));
}

// Two files swap places in one step, across folders; anything but two
// files is refused and left where it was.
TEST_F(RootedFolderTest, AnExchangeSwapsTwoFilesAndNothingElse) {
  int err = -1;
  RootedFolder other = RootedFolder::open(env.path("other"), &err, true);
  ASSERT_EQ(err, 0);
  ASSERT_EQ(other.writeFile("new.pak", "new"), 0);
  ASSERT_EQ(root.makeFolder("empty"), 0);
  nr::platform::EntryInfo was;
  // The inode is noted before the swap: finding it under data/a.pak afterwards shows that the file
  // moved and that its content was not copied.
  ASSERT_EQ(other.stat("new.pak", was), 0);
  ASSERT_EQ(other.exchange("new.pak", root, "data/a.pak"), 0);
  std::string in, out;
  ASSERT_EQ(root.readFile("data/a.pak", in, 10), 0);
  ASSERT_EQ(other.readFile("new.pak", out, 10), 0);
  EXPECT_EQ(in, "new");
  EXPECT_EQ(out, "pak");
  nr::platform::EntryInfo now;
  ASSERT_EQ(root.stat("data/a.pak", now), 0);
  EXPECT_EQ(now.inode, was.inode) << "the file itself moved";
  const struct {
    const char* to;
    int err;
  } cases[] = {{"data/missing.pak", ENOENT}, {"data/photo.png", ELOOP}, {"saves/chapter1.txt", ELOOP},
               {"empty", EISDIR},            {"../user/photo.png", EINVAL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    // Each bad name is tried as the target and then as the source, and the error must be the same.
    // new.pak holds "pak" since the first swap, so reading it after each pair shows that nothing
    // moved.
    EXPECT_EQ(other.exchange("new.pak", root, c.to), c.err);
    EXPECT_EQ(root.exchange(c.to, other, "new.pak"), c.err);
    ASSERT_EQ(other.readFile("new.pak", out, 10), 0);
    EXPECT_EQ(out, "pak");
  }
  EXPECT_EQ(root.kind("empty"), EntryKind::Folder);
  EXPECT_EQ(root.kind("data/missing.pak"), EntryKind::None);
  expectUserFilesIntact();
}

TEST_F(RootedFolderTest, OnlyARealFolderOpens) {
  int err = 0;
  EXPECT_FALSE(RootedFolder::open(env.path("game/saves"), &err).isOpen());
  EXPECT_EQ(err, ELOOP);
  // A trailing slash makes the system follow a link at the end of a path even when asked not to,
  // so this spelling needs its own check.
  EXPECT_FALSE(RootedFolder::open(env.path("game/saves/"), &err).isOpen());
  EXPECT_EQ(err, ELOOP);
  EXPECT_FALSE(RootedFolder::open(env.path("game/data/a.pak"), &err).isOpen());
  EXPECT_EQ(err, ENOTDIR);
  EXPECT_FALSE(RootedFolder::open(env.path("missing"), &err).isOpen());
  EXPECT_EQ(err, ENOENT);
  RootedFolder data = root.openFolder("data", &err);
  ASSERT_TRUE(data.isOpen());
  // A folder opened below another carries its full path, and names given to it count from there:
  // a.pak, not data/a.pak.
  EXPECT_EQ(data.path(), env.path("game/data"));
  EXPECT_EQ(data.kind("a.pak"), EntryKind::File);
  struct stat st {};
  ASSERT_EQ(::stat(env.path("game").c_str(), &st), 0);
  EXPECT_EQ(root.identity().inode, st.st_ino);
  EXPECT_EQ(root.identity().device, st.st_dev);
}

}  // namespace
