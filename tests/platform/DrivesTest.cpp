// Drives: the mount root of a path and fixture volumes listed under the
// platform root, with their sizes.
#include "nrplatform/Drives.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

using nr::test::TempEnvTest;

namespace {

class Drives : public TempEnvTest {
 protected:
  void List(const std::string& lines) { env.writeFile("platform/system/volumes", lines); }
};

TEST_F(Drives, WithoutVolumesTheMountRootAndStatvfs) {
  const std::string dir = env.makeDir("a");
  const std::string drive = nr::platform::driveOf(dir + "/missing/x");
  ASSERT_FALSE(drive.empty());
  EXPECT_EQ(dir.rfind(drive == "/" ? "/" : drive + "/", 0), 0u) << drive;
  EXPECT_EQ(nr::platform::driveOf("relative/x"), "");
  nr::platform::VolumeSpace space;
  ASSERT_TRUE(nr::platform::volumeSpace(dir, &space));
  struct statvfs st {};
  ASSERT_EQ(::statvfs(drive.c_str(), &st), 0);
  EXPECT_EQ(space.total, int64_t(st.f_blocks) * int64_t(st.f_frsize ? st.f_frsize : st.f_bsize));
  EXPECT_FALSE(nr::platform::volumeSpace("relative", &space));
}

TEST_F(Drives, ListedFoldersAreVolumesOfTheirOwn) {
  const std::string d = env.makeDir("D");
  const std::string inner = env.makeDir("D/inner");
  const std::string u = env.makeDir("U");
  List(d + "\t1000\t600\n" +          // a volume
       inner + "\t50\t20\r\n" +       // a deeper one wins below it (CR LF too)
       u + "\t-\t-\n" +               // cannot be measured
       env.path("gone") + "\t9\t9\n" + // does not exist: ignored
       "relative\t9\t9\n" + d + "\tten\t5\n");  // malformed: ignored
  EXPECT_EQ(nr::platform::driveOf(d + "/Games/New"), d);
  EXPECT_EQ(nr::platform::driveOf(inner + "/x"), inner);
  EXPECT_EQ(nr::platform::driveOf(u), u);

  nr::platform::VolumeSpace space;
  ASSERT_TRUE(nr::platform::volumeSpace(d + "/Games", &space));
  EXPECT_EQ(space.total, 1000);
  EXPECT_EQ(space.available, 600);
  EXPECT_EQ(space.free, 600);
  ASSERT_TRUE(nr::platform::volumeSpace(inner, &space));
  EXPECT_EQ(space.available, 20);
  EXPECT_FALSE(nr::platform::volumeSpace(u + "/x", &space));
  EXPECT_EQ(space.total, 0);
  // Outside every listed folder: the real drive.
  EXPECT_NE(nr::platform::driveOf(env.makeDir("E")), d);
  EXPECT_TRUE(nr::platform::volumeSpace(env.path("E"), &space));
  EXPECT_GT(space.total, 1000);
}

}  // namespace
