// updater_probe: the updater program with seams for tests, set by the
// environment:
//   NR_PROBE_INTERVAL_MS=<ms>  pace of the "downloading" report
//   NR_PROBE_CLOSE=1           asks the window to close at the first
//                              download progress
//   NR_PROBE_ANSWER=ok|cancel  answers every confirmation with that button
//   NR_PROBE_REDO=<n>          clicks the redo button of the first n error
//                              pages; with NR_PROBE_ANSWER, the next error
//                              page asks the window to close
//   NR_PROBE_SHOT_DIR=<dir>    saves "confirm.png" (the screen while a
//                              confirmation is open), "error.png" (the
//                              window's first error page) and "error.txt"
//                              (that page's message)
//   NR_PROBE_CLOSE_AT=<point>  asks the window to close (from the event
//                              loop) the first time the update reaches
//                              that point
//   NR_PROBE_KILL_AT=<point>   raises SIGKILL on itself the first time the
//                              update reaches that point
//   NR_PROBE_HOLD_AT=<point>   the first time the update reaches that point,
//   NR_PROBE_HOLD_DIR=<dir>    writes <dir>/<point>.reached (holding its
//                              process id) and goes on handling events
//                              until <dir>/<point>.go exists
//   NR_PROBE_BACKUP=refuse|short  at the first "backup" the saved
//                              launcher.exe is removed (a refused copy) or
//                              cut to half
//   NR_PROBE_FULL_CACHE=1      at the first "part" (the download opened the
//                              package's part file, nothing written yet) its
//                              descriptor is made /dev/full's: its writes
//                              fail as on a full cache folder (the
//                              downloader follows no link at the part file's
//                              name, so a link cannot stand in)
//   NR_PROBE_SWAP_ROLLBACK=<text>  at the first "download" the saved
//                              launcher.exe, and a launcher.exe in the
//                              cache's "rollback" folder, hold <text>
//   NR_PROBE_SWAP_KEPT=<text>  at each "swap" every file the update kept
//                              aside ("replaced-*" of the rollback folder)
//                              is replaced by one holding <text>
//
// An elevated run starts with the elevation's fresh environment: it takes
// these settings from the file "probe.env" beside the program (NAME=value
// lines, NR_PROBE_* only), as does every run; the environment's win.
#include "Application.h"
#include "Manager/DataCenter.h"
#include "Manager/UpdateAppManager.h"
#include "Window/NRUpdaterWindow.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void saveScreen(const std::string& file) {
  if (file.empty()) return;
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen) screen->grabWindow(0).save(QString::fromStdString(file));
}

// Handles events until the file exists.
void holdUntil(const QString& file) {
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (QFileInfo::exists(file)) loop.quit();
  });
  poll.start(20);
  loop.exec();
}

// Puts /dev/full in the place of this process's descriptor that is open on
// `file` (the downloader's, which stays open while the probe runs on the
// thread that owns it): its writes fail as on a full disk. False when no
// descriptor is open on it.
bool fillOpenFile(const std::string& file) {
  std::error_code ec;
  const std::filesystem::path wanted = std::filesystem::weakly_canonical(file, ec);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code rc;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), rc);
    if (rc || target != wanted) continue;
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) return false;
    const bool done = ::dup3(full, std::stoi(entry.path().filename().string()), O_CLOEXEC) >= 0;
    ::close(full);
    return done;
  }
  return false;
}

void installPoints(Nerith::UpdateAppManager* manager) {
  const std::string closeAt = envText("NR_PROBE_CLOSE_AT");
  const std::string killAt = envText("NR_PROBE_KILL_AT");
  const std::string holdAt = envText("NR_PROBE_HOLD_AT");
  const QString holdDir = QString::fromStdString(envText("NR_PROBE_HOLD_DIR"));
  const std::string backup = envText("NR_PROBE_BACKUP");
  const bool fullCache = envText("NR_PROBE_FULL_CACHE") == "1";
  const QByteArray swapRollback = qgetenv("NR_PROBE_SWAP_ROLLBACK");
  const QByteArray swapKept = qgetenv("NR_PROBE_SWAP_KEPT");
  auto seen = std::make_shared<std::set<std::string>>();
  manager->reachedPoint = [=](const char* point) {
    const std::string name = point;
    if (name == "swap" && !swapKept.isEmpty()) {
      const QString rollback = Nerith::DataCenter::getInstance().paths.rollbackFolderPath();
      for (const QString& kept : QDir(rollback).entryList({"replaced-*"}, QDir::Files)) {
        QFile other(rollback + "/swapped");
        if (other.open(QIODevice::WriteOnly)) other.write(swapKept);
        other.close();
        QFile::remove(rollback + "/" + kept);
        QFile::rename(rollback + "/swapped", rollback + "/" + kept);
      }
    }
    if (!seen->insert(name).second) return;  // the first time only
    if (name == "download" && !swapRollback.isEmpty()) {
      const Nerith::DataCenter& dc = Nerith::DataCenter::getInstance();
      for (const QString& saved : {dc.paths.savedLauncherPath(), dc.paths.cacheFolder + "/rollback/launcher.exe"}) {
        QDir().mkpath(QFileInfo(saved).absolutePath());
        QFile::remove(saved);
        QFile file(saved);
        if (file.open(QIODevice::WriteOnly)) file.write(swapRollback);
      }
    }
    if (name == "backup" && !backup.empty()) {
      const QString saved = Nerith::DataCenter::getInstance().paths.savedLauncherPath();
      if (backup == "refuse") {
        QFile::remove(saved);
      } else {
        QFile file(saved);
        if (file.open(QIODevice::ReadWrite)) file.resize(file.size() / 2);
      }
    }
    if (name == "part" && fullCache) {
      const Nerith::DataCenter& dc = Nerith::DataCenter::getInstance();
      const std::string part = QFile::encodeName(dc.paths.packageFilePath()).toStdString() + "_tmp";
      if (!fillOpenFile(part)) std::fprintf(stderr, "updater_probe: no descriptor open on %s\n", part.c_str());
    }
    if (name == closeAt) {
      QTimer::singleShot(0, manager, [manager] {
        if (manager->existingWindow()) manager->existingWindow()->close();
      });
    }
    if (name == killAt) std::raise(SIGKILL);
    if (name == holdAt) {
      QFile reached(holdDir + "/" + QString::fromStdString(name) + ".reached");
      if (reached.open(QIODevice::WriteOnly)) reached.write(QByteArray::number(qint64(::getpid())));
      reached.close();
      holdUntil(holdDir + "/" + QString::fromStdString(name) + ".go");
    }
  };
}

}  // namespace

void prepare(Nerith::Application&) {
  Nerith::UpdateAppManager* manager = &Nerith::UpdateAppManager::getInstance();
  const std::string shots = envText("NR_PROBE_SHOT_DIR");
  installPoints(manager);
  if (!envText("NR_PROBE_INTERVAL_MS").empty()) manager->setReportInterval(std::stoll(envText("NR_PROBE_INTERVAL_MS")));
  if (envText("NR_PROBE_CLOSE") == "1") {
    auto closed = std::make_shared<bool>(false);
    QObject::connect(manager, &Nerith::UpdateAppManager::downloadProgressed, manager, [manager, closed](int) {
      if (*closed) return;
      *closed = true;
      QTimer::singleShot(0, manager, [manager] {
        if (manager->existingWindow()) manager->existingWindow()->close();
      });
    });
  }
  const std::string answer = envText("NR_PROBE_ANSWER");
  if (!answer.empty()) {
    manager->dialogShown = [answer, shots](QWidget* dialog) {
      if (!shots.empty() && QTest::qWaitForWindowExposed(dialog)) {
        QTest::qWait(200);  // painting follows the exposure; only the picture waits for it
        saveScreen(shots + "/confirm.png");
      }
      auto* button = dialog->findChild<QPushButton*>(answer == "ok" ? "btnOk" : "btnCancel");
      if (button) button->click();
    };
  }
  const int redo = envText("NR_PROBE_REDO").empty() ? 0 : std::stoi(envText("NR_PROBE_REDO"));
  auto redone = std::make_shared<int>(0);
  const bool closeAfterRedo = !answer.empty();
  QObject::connect(manager, &Nerith::UpdateAppManager::errorShown, manager,
                   [manager, redo, redone, shots, closeAfterRedo](int) {
    Nerith::NRUpdaterWindow* window = manager->existingWindow();
    if (!window) return;
    if (*redone == 0 && !shots.empty()) {
      window->grab().save(QString::fromStdString(shots + "/error.png"));
      QFile text(QString::fromStdString(shots + "/error.txt"));
      auto* message = window->findChild<QLabel*>(QStringLiteral("lblMsgText"));
      if (message && text.open(QIODevice::WriteOnly)) text.write(message->text().toUtf8());
    }
    if (*redone >= redo) {
      if (closeAfterRedo) QTimer::singleShot(0, window, [window] { window->close(); });
      return;
    }
    ++*redone;
    QTimer::singleShot(0, window, [window] {
      if (auto* button = window->findChild<QPushButton*>("btnRedo")) button->click();
    });
  });
}

namespace {

// The settings of probe.env beside the program.
void readSettingsFile() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  std::ifstream in(self.parent_path() / "probe.env");
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos && line.rfind("NR_PROBE_", 0) == 0)
      ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  readSettingsFile();
  return Nerith::updaterMain(argc, argv, prepare);
}
