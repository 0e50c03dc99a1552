// Shows the toolkit's windows side by side: a base window, an alert box and a
// shadowed host window.
//   nr-uikit-gallery                 show them until the base window closes
//   nr-uikit-gallery --shot FILE     save a picture of the screen and exit
//   nr-uikit-gallery --self-check    build every window offscreen and check it
//   nr-uikit-gallery --help          this text
#include "UiKit/AlertBox.h"
#include "UiKit/BaseCefContainerWindow.h"
#include "UiKit/BaseWindow.h"
#include "UiKit/ShadowFrameWindow.h"
#include "nrtool/Cli.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Builds one set of toolkit windows and then shows them, photographs the screen or checks their
// state, depending on the single option. main sorts out the arguments and probes for a display
// before any Qt application exists. build then fills a Gallery and showAll puts it on screen; the
// interactive, picture and self-check runs share both steps. A QApplication must be alive before
// build and must outlive the Gallery, so each run declares the application first.
const char* const kUsage =
    "usage: nr-uikit-gallery [--shot FILE | --self-check | --help]\n"
    "Shows the toolkit's windows side by side: a base window, an alert box and a\n"
    "host window with its shadow.\n"
    "  (no option)     show them until the base window is closed\n"
    "  --shot FILE     save a picture of the whole screen to FILE (PNG) and exit\n"
    "  --self-check    build every window offscreen and check it; needs no display\n"
    "  --help          show this text\n"
    "The windows need an X display (DISPLAY), for example under xvfb-run.\n";

// Tries one Unix-domain stream connection and closes it at once, so only reachability is learned.
// In the abstract case the name starts after a leading zero byte, which the zeroed address already
// supplies.
bool connectsTo(const std::string& path, bool abstract) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t offset = abstract ? 1 : 0;
  // Using >= leaves at least one zero byte after the text, so a file path stays terminated.
  if (path.size() + offset >= sizeof(address.sun_path)) {
    ::close(fd);
    return false;
  }
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  // An abstract name has no terminator, so its end comes from this length alone. On Linux sun_path
  // starts at byte 2: "/tmp/.X11-unix/X0" has 17 characters and gives 19 as a file path, 20 as an
  // abstract name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  ::close(fd);
  return ok;
}

// Why the windows cannot be shown, or empty when a display looks reachable.
// Qt ends the process without a word of ours when it finds no display.
std::string missingDisplay() {
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  // Another platform plug-in, such as offscreen, does not use DISPLAY, so nothing is probed.
  if (!platform.isEmpty() && !platform.startsWith("xcb")) return std::string();
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    // Without a forced platform Qt may pick Wayland, so a missing DISPLAY is no obstacle here.
    if (platform.isEmpty() && std::getenv("WAYLAND_DISPLAY") && *std::getenv("WAYLAND_DISPLAY")) return std::string();
    return "no display: DISPLAY is not set (run it under an X server, for example xvfb-run, or use --self-check)";
  }
  // Local displays (":N" or ":N.S") have a socket to knock at.
  const std::string name = display;
  // A display with a host part, such as "host:0", is not probed; Qt makes the attempt itself.
  if (name[0] != ':') return std::string();
  // Cuts out the digits between the colon and the optional screen: ":1.0" has its dot at 2, so one
  // character is taken and gives "1"; ":0" has no dot and gives "0".
  const std::string number = name.substr(1, name.find('.') == std::string::npos ? std::string::npos : name.find('.') - 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return std::string();
  const std::string socketPath = "/tmp/.X11-unix/X" + number;
  // An X server may listen on the abstract name, the socket file or both, so one answer is enough.
  if (connectsTo(socketPath, true) || connectsTo(socketPath, false)) return std::string();
  return "cannot connect to display " + name + " (is the X server running?)";
}

struct Gallery {
  // A light screen behind the windows, so that their shadows show.
  std::unique_ptr<QWidget> backdrop;
  std::unique_ptr<UiKit::BaseWindow> window;
  // The shadow is held by a QPointer, which turns null if the shadow is deleted elsewhere, so the
  // destructor cannot delete it twice.
  QPointer<UiKit::ShadowFrameWindow> windowShadow;
  std::unique_ptr<UiKit::AlertBox> alert;
  std::unique_ptr<UiKit::BaseCefContainerWindow> host;

  Gallery() = default;
  Gallery(const Gallery&) = delete;
  Gallery& operator=(const Gallery&) = delete;
  // The body runs before the members are destroyed, so the shadow goes while the window it
  // surrounds still exists.
  ~Gallery() { delete windowShadow.data(); }
};

void build(Gallery& g) {
  g.backdrop = std::make_unique<QWidget>(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnBottomHint);
  g.backdrop->setStyleSheet(QStringLiteral("background:#e8e8ec;"));
  g.backdrop->setGeometry(QGuiApplication::primaryScreen()->geometry());
  g.window = std::make_unique<UiKit::BaseWindow>();
  g.window->setWindowTitle(QStringLiteral("Base window"));
  g.window->setResizeable(true);
  auto* content = new QLabel(QStringLiteral("Client area"));
  content->setAlignment(Qt::AlignCenter);
  content->setStyleSheet(QStringLiteral("color:#FBFBFB;"));
  // The layout gives the label a parent, so it is deleted with the window and needs no owner in
  // Gallery.
  g.window->clientareaWidget()->layout()->addWidget(content);
  g.window->setGeometry(60, 60, 520, 360);
  g.windowShadow = new UiKit::ShadowFrameWindow;
  g.windowShadow->setContentWidget(g.window.get());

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
  // Together the three windows need a screen of about 1080 by 700: the host ends at 660+420 and
  // 420+280, and the base window ends at x 580, 60 pixels left of the alert box.
  g.host->setGeometry(660, 420, 420, 280);
}

void showAll(Gallery& g) {
  g.backdrop->show();
  g.window->show();
  g.window->move(60, 60);  // the first show centres it
  g.alert->show();
  // AlertBox is a BaseWindow too, so its position is likewise set again after its first show.
  g.alert->move(640, 80);
  g.host->show();
}

// QApplication keeps a reference to argc and uses argv for its whole life, so both live at
// namespace scope. That also lets selfCheck, which takes no parameters, create the application.
int g_argc = 0;
char** g_argv = nullptr;

std::unique_ptr<QApplication> makeApplication() {
#if defined(__SANITIZE_ADDRESS__)
  // Qt's offscreen platform plug-in never frees its screen objects.
  __lsan_disable();
#endif
  auto app = std::make_unique<QApplication>(g_argc, g_argv);
#if defined(__SANITIZE_ADDRESS__)
  // Leak checking resumes here, so what the windows allocate later is still reported.
  __lsan_enable();
#endif
  return app;
}

bool selfCheck() {
  // Made here, so that Qt's folders lie in the temporary state too.
  const std::unique_ptr<QApplication> app = makeApplication();
  Gallery g;
  build(g);
  showAll(g);
  QCoreApplication::processEvents();
  bool ok = true;
  // Records a failure without stopping, so one run reports each failed check.
  auto check = [&ok](bool cond, const char* what) {
    if (!cond) {
      std::fprintf(stderr, "nr-uikit-gallery: self-check failed: %s\n", what);
      ok = false;
    }
  };
  check(g.window->isVisible() && g.window->clientareaWidget(), "base window");
  // The shadow must reach 9 pixels past the window on each side: a window at 60,60 of 520 by 360
  // needs a shadow at 51,51 of 538 by 378.
  check(g.windowShadow && g.windowShadow->isVisible() &&
            g.windowShadow->geometry() == g.window->geometry().adjusted(-9, -9, 9, 9),
        "base window shadow");
  check(g.alert->isVisible() && g.alert->width() == 348, "alert box");
  check(g.host->shadowWindow() && g.host->shadowWindow()->isVisible(), "shadow");
  check(g.host->shadowWindow() &&
            g.host->shadowWindow()->geometry() == g.host->geometry().adjusted(-9, -9, 9, 9),
        "shadow placement");
  check(!g.window->grab().isNull(), "base window paints");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string option = argc > 1 ? argv[1] : "";
  if ((option == "--help" || option == "-h") && argc == 2) return nr::tool::help(kUsage);
  const bool check = option == "--self-check" && argc == 2;
  const char* shot = option == "--shot" && argc == 3 ? argv[2] : nullptr;
  if (option == "--shot" && argc == 2) return nr::tool::usageError("nr-uikit-gallery", "--shot needs a FILE", kUsage);
  // Reached by whatever the tests above did not accept. "--self-check x" is reported as unexpected
  // argument 'x', "--foo" as an unknown option.
  if (!option.empty() && !check && !shot)
    return nr::tool::usageError("nr-uikit-gallery",
                                argc > 2 && (option == "--self-check" || option == "--help" || option == "--shot")
                                    ? "unexpected argument '" + std::string(argv[argc - 1]) + "'"
                                    : "unknown option '" + option + "'",
                                kUsage);
  // The self-check needs no display.
  if (check) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (!check) {
    const std::string why = missingDisplay();
    if (!why.empty()) {
      std::fprintf(stderr, "nr-uikit-gallery: %s\n", why.c_str());
      return 1;
    }
  }
  g_argc = argc;
  g_argv = argv;
  // Must come before the application below, since selfCheck makes its own and Qt allows only one
  // at a time.
  if (check) return nr::tool::runSelfCheck("nr-uikit-gallery", selfCheck);
  const std::unique_ptr<QApplication> application = makeApplication();
  QApplication& app = *application;

  Gallery g;
  build(g);
  showAll(g);
  if (shot) {
    // Starts as failure, so a loop that ends before the picture is taken does not report success.
    int rc = 1;
    // The delay lets the event loop show and paint the windows first. The captured locals stay
    // valid because exec returns within this block.
    QTimer::singleShot(500, [&] {
      // Window id 0 stands for the whole screen, so the backdrop and the shadows are in the
      // picture.
      const QPixmap picture = QGuiApplication::primaryScreen()->grabWindow(0);
      rc = picture.save(QString::fromLocal8Bit(shot)) ? 0 : 1;
      if (rc) std::fprintf(stderr, "nr-uikit-gallery: cannot save %s\n", shot);
      app.quit();
    });
    app.exec();
    return rc;
  }
  // Quits explicitly, because the backdrop, alert box and host may still be open and would keep Qt
  // from quitting on the last closed window.
  QObject::connect(g.window.get(), &UiKit::BaseWindow::queryClose, &app, [&app] { app.quit(); });
  return app.exec();
}
