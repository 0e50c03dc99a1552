// The gallery tool from the command line: its help, its self-check, and a
// clear error instead of Qt's abort when there is no display to show on.
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

namespace {

// The defaults describe a failed run, so a process that timed out or did not start fails the
// status check in the test.
struct GalleryRun {
  QProcess::ExitStatus status = QProcess::CrashExit;
  int code = -1;
  QString out, err;
};

// Runs the tool with the display settings of the calling session removed, so that the display
// argument alone decides whether it finds one.
GalleryRun gallery(const QStringList& args, const QString& display) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("QT_QPA_PLATFORM"));
  env.remove(QStringLiteral("WAYLAND_DISPLAY"));
  env.remove(QStringLiteral("DISPLAY"));
  if (!display.isEmpty()) env.insert(QStringLiteral("DISPLAY"), display);
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(QString::fromStdString(nr::test::binDir() + "/nr-uikit-gallery"), args);
  GalleryRun r;
  // Gives false after 30 seconds and also when the process could not start. The wait after kill()
  // lets the process end before its QProcess is destroyed, and the failure defaults are returned.
  if (!p.waitForFinished(30000)) {
    p.kill();
    p.waitForFinished();
    return r;
  }
  r.status = p.exitStatus();
  r.code = p.exitCode();
  r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
  r.err = QString::fromLocal8Bit(p.readAllStandardError());
  return r;
}

TEST(GalleryTool, HelpSelfCheckAndMissingDisplay) {
  // Exit codes tell the kinds of failure apart: 1 for a display that is absent or cannot be
  // reached, 64 for a wrong command line. Help and self-check must succeed with no display.
  const struct {
    const char* name;
    QStringList args;
    QString display;
    int code;
    const char* out;  // in stdout
    const char* err;  // in stderr
  } cases[] = {
      {"help", {"--help"}, {}, 0, "usage: nr-uikit-gallery [--shot FILE | --self-check | --help]", ""},
      {"self-check without a display", {"--self-check"}, {}, 0, "self-check passed", ""},
      {"no DISPLAY", {}, {}, 1, "", "nr-uikit-gallery: no display: DISPLAY is not set"},
      {"shot without DISPLAY", {"--shot", "x.png"}, {}, 1, "", "no display"},
      {"display nobody serves", {}, ":64999", 1, "", "cannot connect to display :64999"},
      {"unknown option", {"--bogus"}, {}, 64, "", "unknown option '--bogus'"},
      {"shot without a file", {"--shot"}, {}, 64, "", "--shot needs a FILE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GalleryRun r = gallery(c.args, c.display);
    EXPECT_EQ(r.status, QProcess::NormalExit) << r.err.toStdString();
    EXPECT_EQ(r.code, c.code) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(QString::fromUtf8(c.out))) << r.out.toStdString();
    EXPECT_TRUE(r.err.contains(QString::fromUtf8(c.err))) << r.err.toStdString();
    if (c.code != 0) {
      // Qt's platform messages carry this category name, so its absence shows that the tool gave
      // up by its own check.
      EXPECT_FALSE(r.err.contains("qt.qpa")) << "refused before Qt looked for a display";
    }
  }
}

}  // namespace
