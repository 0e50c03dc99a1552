// Single-instance start-up of the application manager base with real
// processes: a second process of an id hands "raise_window_noop" to the
// first and ends with 0; an empty id lets both run; a dead first process
// never blocks the next.
#include "nrtest/EventLoop.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <memory>

namespace {

using nr::test::waitUntil;

struct Helper {
  Helper(const QString& id, const QString& log, const QString& workDir = QString()) {
    process = std::make_unique<QProcess>();
    if (!workDir.isEmpty()) process->setWorkingDirectory(workDir);
    process->start(QStringLiteral(NR_SINGLE_HELPER), {id, log});
  }
  ~Helper() {
    if (process->state() != QProcess::NotRunning) {
      process->kill();
      process->waitForFinished(5000);
    }
  }
  // A process that failed to start counts as not running too, so the tests also check an exit code
  // or a log.
  bool finished(int ms = 10000) { return waitUntil([&] { return process->state() == QProcess::NotRunning; }, ms); }
  std::unique_ptr<QProcess> process;
};

// A missing file gives an empty list, and the newline that ends the log adds no empty entry.
QStringList lines(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Reads the file afresh on each poll and waits up to 10 seconds for at least `count` lines with
// the prefix, since the helper writes at its own pace.
bool hasLine(const QString& path, const QString& prefix, int count = 1) {
  return waitUntil([&] {
    int n = 0;
    for (const QString& l : lines(path)) n += l.startsWith(prefix);
    return n >= count;
  }, 10000);
}

class SingleInstance : public nr::test::TempEnvTest {
 protected:
  QString log(const char* name) { return QString::fromStdString(env.path(name)); }
};

TEST_F(SingleInstance, SecondProcessRaisesTheFirstAndEnds) {
  const QString firstLog = log("first.log"), secondLog = log("second.log");
  // Starting in another folder makes the "ready" line prove a change of directory, not one
  // inherited from the test.
  Helper first(QStringLiteral("nr-setup-one"), firstLog, QString::fromStdString(env.makeDir("elsewhere")));
  // The second helper may start only after this line; otherwise it could take the id first and the
  // roles would swap.
  ASSERT_TRUE(hasLine(firstLog, QStringLiteral("ready ")));
  // The program's folder became the current directory.
  EXPECT_EQ(lines(firstLog).value(0), QStringLiteral("ready ") + QFileInfo(QStringLiteral(NR_SINGLE_HELPER)).canonicalPath());

  Helper second(QStringLiteral("nr-setup-one"), secondLog);
  ASSERT_TRUE(second.finished());
  EXPECT_EQ(second.process->exitCode(), 0);
  // Comparing the whole log also shows that the second process never became ready and received no
  // message.
  EXPECT_EQ(lines(secondLog), QStringList{QStringLiteral("second")});
  ASSERT_TRUE(first.finished()) << "the first quits on the message";
  // The first has ended, so its log is final and exactly one message can be asserted.
  EXPECT_EQ(lines(firstLog).filter(QStringLiteral("message")), QStringList{QStringLiteral("message raise_window_noop")});
}

TEST_F(SingleInstance, EmptyIdLetsBothRun) {
  const QString a = log("a.log"), b = log("b.log");
  Helper first(QString(), a);
  Helper second(QString(), b);
  ASSERT_TRUE(hasLine(a, QStringLiteral("ready ")));
  ASSERT_TRUE(hasLine(b, QStringLiteral("ready ")));
  EXPECT_TRUE(lines(a).filter(QStringLiteral("message")).isEmpty());
  EXPECT_TRUE(lines(b).filter(QStringLiteral("message")).isEmpty());
}

TEST_F(SingleInstance, DeadFirstProcessNeverBlocksTheNext) {
  const QString a = log("a.log"), b = log("b.log");
  {
    Helper first(QStringLiteral("nr-setup-dead"), a);
    ASSERT_TRUE(hasLine(a, QStringLiteral("ready ")));
    // kill() gives the helper no chance to run its own clean-up, so `delete app` is never reached
    // and the id is left as a crash would leave it.
    first.process->kill();
    // The next helper must not start while the killed one is still alive, or it could rightly end
    // as the second.
    ASSERT_TRUE(first.finished());
  }
  Helper next(QStringLiteral("nr-setup-dead"), b);
  ASSERT_TRUE(hasLine(b, QStringLiteral("ready "))) << lines(b).join(QLatin1Char('|')).toStdString();
  // And it answers a later start in turn.
  Helper third(QStringLiteral("nr-setup-dead"), log("c.log"));
  ASSERT_TRUE(third.finished());
  EXPECT_EQ(third.process->exitCode(), 0);
  // The message is written by `next`, not by the process that just ended, so it is polled for.
  EXPECT_TRUE(hasLine(b, QStringLiteral("message raise_window_noop")));
}

}  // namespace
