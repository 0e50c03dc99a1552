// Shows the toolkit's windows side by side: a base window, an alert box and a
// shadowed host window.
//   nr-uikit-gallery                 show them until the base window closes
//   nr-uikit-gallery --shot FILE     save a picture of the screen and exit
//   nr-uikit-gallery --self-check    build every window offscreen and check it
#include "UiKit/AlertBox.h"
#include "UiKit/BaseCefContainerWindow.h"
#include "UiKit/BaseWindow.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

struct Gallery {
  std::unique_ptr<UiKit::BaseWindow> window;
  std::unique_ptr<UiKit::AlertBox> alert;
  std::unique_ptr<UiKit::BaseCefContainerWindow> host;
};

Gallery build() {
  Gallery g;
  g.window = std::make_unique<UiKit::BaseWindow>();
  g.window->setWindowTitle(QStringLiteral("Base window"));
  g.window->setResizeable(true);
  auto* content = new QLabel(QStringLiteral("Client area"));
  content->setAlignment(Qt::AlignCenter);
  content->setStyleSheet(QStringLiteral("color:#FBFBFB;"));
  g.window->clientareaWidget()->layout()->addWidget(content);
  g.window->setGeometry(60, 60, 520, 360);

  g.alert = std::make_unique<UiKit::AlertBox>();
  g.alert->setTitleText(QStringLiteral("Alert title"));
  g.alert->setMessageText(QStringLiteral("Something needs your answer."));
  g.alert->move(640, 80);

  g.host = std::make_unique<UiKit::BaseCefContainerWindow>();
  auto* page = new QLabel(QStringLiteral("Web view host"));
  page->setAlignment(Qt::AlignCenter);
  page->setStyleSheet(QStringLiteral("background:#2d6cdf;color:white;"));
  g.host->setCentralWdiget(page);
  g.host->setTaskbarTitle(QStringLiteral("Host"));
  g.host->setGeometry(660, 420, 420, 280);
  return g;
}

void showAll(Gallery& g) {
  g.window->show();
  g.window->move(60, 60);  // the first show centres it
  g.alert->show();
  g.alert->move(640, 80);
  g.host->show();
}

int selfCheck() {
  Gallery g = build();
  showAll(g);
  QCoreApplication::processEvents();
  bool ok = true;
  auto check = [&ok](bool cond, const char* what) {
    if (!cond) {
      std::fprintf(stderr, "nr-uikit-gallery: self-check failed: %s\n", what);
      ok = false;
    }
  };
  check(g.window->isVisible() && g.window->clientareaWidget(), "base window");
  check(g.alert->isVisible() && g.alert->width() == 348, "alert box");
  check(g.host->shadowWindow() && g.host->shadowWindow()->isVisible(), "shadow");
  check(g.host->shadowWindow() &&
            g.host->shadowWindow()->geometry() == g.host->geometry().adjusted(-9, -9, 9, 9),
        "shadow placement");
  check(!g.window->grab().isNull(), "base window paints");
  if (ok) std::puts("nr-uikit-gallery: self-check passed");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc > 1 && std::strcmp(argv[1], "--self-check") == 0;
  const char* shot = argc > 2 && std::strcmp(argv[1], "--shot") == 0 ? argv[2] : nullptr;
  // The self-check needs no display.
  if (check) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (check) return selfCheck();

  Gallery g = build();
  showAll(g);
  if (shot) {
    int rc = 1;
    QTimer::singleShot(500, [&] {
      const QPixmap picture = QGuiApplication::primaryScreen()->grabWindow(0);
      rc = picture.save(QString::fromLocal8Bit(shot)) ? 0 : 1;
      if (rc) std::fprintf(stderr, "nr-uikit-gallery: cannot save %s\n", shot);
      app.quit();
    });
    app.exec();
    return rc;
  }
  QObject::connect(g.window.get(), &UiKit::BaseWindow::queryClose, &app, [&app] { app.quit(); });
  return app.exec();
}
