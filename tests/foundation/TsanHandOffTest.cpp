// Under ThreadSanitizer (the tsan tree only), with the suite's own settings
// and suppressions: a race in our code on a pool thread is reported, and
// hand-offs through Qt's thread pool and queued calls are not.
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdlib>
#include <string>

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

struct HandOffCase {
  const char* mode;
  int exitCode;  // 66: the sanitizer found a race
};

TEST(ThreadSanitizer, ReportsRacesInPoolTasksAndNotTheHandOffsThroughQt) {
  if (!kThreadSanitizer) GTEST_SKIP() << "only in the ThreadSanitizer tree";
  const char* options = std::getenv("TSAN_OPTIONS");
  ASSERT_NE(options, nullptr);
  ASSERT_NE(std::string(options).find("tsan.supp"), std::string::npos) << options;

  const HandOffCase cases[] = {{"race", 66}, {"pool", 0}, {"queued", 0}};
  for (const HandOffCase& c : cases) {
    SCOPED_TRACE(c.mode);
    QProcess helper;
    helper.start(QString::fromStdString(nr::test::binDir() + "/common_tsan_handoff_helper"),
                 QStringList{QString::fromLatin1(c.mode)});
    ASSERT_TRUE(helper.waitForFinished(120000));
    const std::string err = helper.readAllStandardError().toStdString();
    EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(helper.exitCode(), c.exitCode) << err;
    if (c.exitCode == 66) {
      EXPECT_NE(err.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << err;
      EXPECT_NE(err.find("plantedRaceInTask"), std::string::npos) << err;
      EXPECT_NE(err.find("plantedRaceInMain"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("ThreadSanitizer"), std::string::npos) << err;
    }
  }
}

}  // namespace
