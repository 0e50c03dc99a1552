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
//                              confirmation is open) and "error.png" (the
//                              window's first error page)
#include "Application.h"
#include "Manager/UpdateAppManager.h"
#include "Window/NRUpdaterWindow.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <cstdlib>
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

}  // namespace

void prepare(Nerith::Application&) {
  Nerith::UpdateAppManager* manager = &Nerith::UpdateAppManager::getInstance();
  const std::string shots = envText("NR_PROBE_SHOT_DIR");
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
    if (*redone == 0 && !shots.empty()) window->grab().save(QString::fromStdString(shots + "/error.png"));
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

int main(int argc, char** argv) { return Nerith::updaterMain(argc, argv, prepare); }
