// The NRSetup program: launcher arguments and the "--data=" source, then two
// real packed processes (the second raises the first and ends with 0) with
// the "--debug" log file.
#include "InstallerMain.h"
#include "nrtest/EventLoop.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>

#include <memory>

namespace {

using nr::test::waitUntil;

TEST(SetupArguments, LauncherArgumentsAndDataSource) {
  // The program name is dropped, the other arguments keep their order, and the jump argument goes
  // last even when nothing else was passed.
  EXPECT_EQ(LauncherArguments({"NRSetup"}), QStringList{"--jump=installer"});
  EXPECT_EQ(LauncherArguments({"NRSetup", "--debug", "--data={}"}),
            (QStringList{"--debug", "--data={}", "--jump=installer"}));
  // The expected source is the slug up to its first underscore plus "_update": "x_y_z" gives
  // "x_update", and "_x" leaves an empty part, so "_update". Only the first "--data=" argument
  // counts, even when it cannot be parsed, so a good one after "not json" is ignored. The prefix
  // is case-sensitive.
  const std::vector<std::pair<QStringList, QString>> cases = {
      {{"--data={\"game_slug\":\"a_b\"}"}, "a_update"},
      {{"--data={\"game_slug\":\"solo\"}"}, "solo_update"},
      {{"--data={\"game_slug\":\"_x\"}"}, "_update"},
      {{"--data=not json", "--data={\"game_slug\":\"a_b\"}"}, ""},
      {{"--data={\"other\":1}"}, ""},
      {{"--data=[1]"}, ""},
      {{"--DATA={\"game_slug\":\"a_b\"}"}, ""},
      {{"--debug", "--data={\"game_slug\":\"x_y_z\"}", "--data={\"game_slug\":\"q\"}"}, "x_update"},
  };
  for (const auto& [args, source] : cases) EXPECT_EQ(SourceFromDataArgument(args), source) << args.join(' ').toStdString();
}

// A file that cannot be opened reads as empty, so the polls below can start before the program has
// created it.
QString readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Owns one start of the packed program; leaving the scope kills it if it still runs, as the first
// one does at the end of the test.
struct SetupRun {
  SetupRun(const QString& program, const QStringList& args, const QString& boxLog) {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("QT_QPA_PLATFORM", "offscreen");
    e.insert("NR_MESSAGEBOX_LOG", boxLog);
    // Qt's offscreen platform leaves its screen objects behind when an
    // application object is deleted before the process ends.
    e.insert("ASAN_OPTIONS", e.value("ASAN_OPTIONS") + ":detect_leaks=0");
    process.setProcessEnvironment(e);
    process.start(program, args);
  }
  ~SetupRun() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(5000);
    }
  }
  QProcess process;
};

class SetupProgram : public nr::test::TempEnvTest {};

TEST_F(SetupProgram, SecondStartRaisesTheFirstAndDebugLogs) {
  env.writeFile("payload/launcher.exe", "launcher");
  // The process id keeps test runs going on at the same time from sharing a single-instance id,
  // while both starts below share it through the one packed program.
  env.writeFile("config.json", "{\"ProductName\":\"QLT\",\"InstallerSingleId\":\"nr-window-test-" +
                                   std::to_string(::getpid()) + "\"}");
  const std::string out = env.makeDir("setup") + "/NRSetup";
  QProcess pack;
  pack.start(QString::fromStdString(nr::test::binDir() + "/nr-pack"),
             {"make", "--exe", QString::fromStdString(nr::test::binDir() + "/NRSetup"), "--payload",
              QString::fromStdString(env.path("payload")), "--config", QString::fromStdString(env.path("config.json")),
              "--out", QString::fromStdString(out)});
  ASSERT_TRUE(pack.waitForFinished(30000));
  ASSERT_EQ(pack.exitCode(), 0) << pack.readAll().toStdString();

  const QString program = QString::fromStdString(out);
  const QString outputTxt = QString::fromStdString(env.path("setup/output.txt"));
  const QString boxes = QString::fromStdString(env.path("boxes.log"));
  SetupRun first(program, {"--debug", "--data={\"game_slug\":\"a_b\"}"}, boxes);
  ASSERT_TRUE(waitUntil([&] { return readAll(outputTxt).contains("app params:"); }, 20000)) << readAll(outputTxt).toStdString();
  // One snapshot serves the checks below, so they also require the init line to be in the log by
  // the time the parameters are.
  const QString log = readAll(outputTxt);
  EXPECT_TRUE(log.contains("NRSetup init success\n"));
  // The mask covers the group and other bits: a file of mode 0600 reads as 0x6600 in Qt's flags,
  // and 0x6600 & 0x0077 is 0.
  EXPECT_EQ(QFile::permissions(outputTxt) & 0x0077, QFileDevice::Permissions()) << "the user's own";
  EXPECT_TRUE(log.contains("(\"--debug\", \"--data={\\\"game_slug\\\":\\\"a_b\\\"}\", \"--jump=installer\")"))
      << log.toStdString();
  // Must be checked before the second start, so that the entry found later can only be due to that
  // start.
  EXPECT_TRUE(readAll(boxes).isEmpty());

  SetupRun second(program, {}, QString::fromStdString(env.path("boxes2.log")));
  ASSERT_TRUE(second.process.waitForFinished(20000));
  EXPECT_EQ(second.process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.process.exitCode(), 0) << second.process.readAllStandardError().right(3000).toStdString();
  // The second process may end before the first has written its entry, hence the wait.
  ASSERT_TRUE(waitUntil([&] { return !readAll(boxes).isEmpty(); }, 20000));
  EXPECT_EQ(readAll(boxes).count('\n'), 1);
  EXPECT_TRUE(readAll(QString::fromStdString(env.path("boxes2.log"))).isEmpty());
  EXPECT_EQ(first.process.state(), QProcess::Running);
}

}  // namespace
