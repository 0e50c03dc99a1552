/*
 * Puts a web front end in a single Qt window and lets a host drive it through a controller. init()
 * has to come first: it picks the page URL from the command line, then builds the window and the
 * web view inside it, and start() shows them. Window state changes and the page's "feAppInfo" call
 * travel back to the delegate, which is held weakly, so reports are dropped once it is gone. Route
 * changes and the login event go the other way, into the view.
 */
#include "NRContainer/ContainerUI.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QPointer>
#include <QUrl>
#include <QVariantMap>
#include <string>
#include <vector>

#include "QCefView.h"
#include "UiKit/BaseCefContainerWindow.h"
#include "nrplatform/BoundedJson.h"
#include "nrplatform/CommandLine.h"

namespace Nerith::UI {
namespace {

const char kBuiltInPage[] = "qrc:/nrcontainer/index.html";

class ContainerWindow : public UiKit::BaseCefContainerWindow {
 public:
  explicit ContainerWindow(std::function<void(const nlohmann::json&)> report) : m_report(std::move(report)) {}

  void reportState() {
    // The order of the tests matters: a hidden window is "hidden" whatever else it is, and a
    // maximized window that was then minimized reports "minimized". Qt counts a minimized window
    // as visible, so that report carries visible = true.
    const char* state = !isVisible()        ? "hidden"
                        : isMinimized()     ? "minimized"
                        : isMaximized()     ? "maximized"
                                            : "normal";
    m_report({{"state", state}, {"visible", isVisible()}});
  }

 protected:
  // The argument is ignored because the state is read from the widget itself. Nothing compares it
  // with the last report, so a delegate can get the same state twice.
  void windowSizeChanged(unsigned int) override { reportState(); }
  void showEvent(QShowEvent* event) override {
    UiKit::BaseCefContainerWindow::showEvent(event);
    reportState();
  }
  void hideEvent(QHideEvent* event) override {
    UiKit::BaseCefContainerWindow::hideEvent(event);
    reportState();
  }

 private:
  std::function<void(const nlohmann::json&)> m_report;
};

class ContainerUIController : public IContainerUIController {
 public:
  // The window's report callback holds a bare this, so the window must not outlive the controller.
  // If Qt destroyed it earlier, the pointer is null and the delete does nothing.
  ~ContainerUIController() override { delete m_window.data(); }

  void setDelegate(std::weak_ptr<IContainerUIDelegate> delegate) override { m_delegate = std::move(delegate); }

  bool init(char** argv, int argc) override {
    // A second call fails while the window exists and leaves it untouched.
    if (m_window || !QCoreApplication::instance()) return false;
    // The hosts' own rule: what follows "--url=<value>" is the URL's text,
    // never an option of ours.
    std::vector<std::string> args;
    for (int i = 0; i < argc && argv; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    const std::string frontEnd = nr::platform::optionValue(nr::platform::parseArguments(args), "fe-url");
    m_pageUrl = frontEnd.empty() ? QString::fromLatin1(kBuiltInPage) : QString::fromStdString(frontEnd);
    m_window = new ContainerWindow([this](const nlohmann::json& info) {
      if (auto delegate = m_delegate.lock()) delegate->onWindowStateChanged(info);
    });
    m_window->setObjectName(QStringLiteral("ContainerWindow"));
    m_window->setTaskbarTitle(QStringLiteral("Nerith"));
    m_window->resize(960, 600);
    m_view = new QCefView(m_pageUrl);
    m_view->setObjectName(QStringLiteral("FEView"));
    QObject::connect(m_view, &QCefView::invokeMethod, m_view,
                     [this](int, qint64 frameId, const QString& method, const QVariantList& arguments) {
                       // Only the main frame may report; calls from sub-frames and other method
                       // names are ignored.
                       if (frameId != QCefView::MainFrameId || method != QLatin1String("feAppInfo")) return;
                       const QVariantMap map = arguments.isEmpty() ? QVariantMap() : arguments.first().toMap();
                       const QByteArray text = QJsonDocument::fromVariant(map).toJson(QJsonDocument::Compact);
                       nlohmann::json info = nr::platform::parseJsonBounded(text.toStdString());
                       // A missing, non-map or unparsable argument ends as {}, so the delegate can
                       // rely on getting an object.
                       if (info.is_discarded() || !info.is_object()) info = nlohmann::json::object();
                       if (auto delegate = m_delegate.lock()) delegate->onFEAppInfo(info);
                     });
    m_window->setCentralWdiget(m_view);
    return true;
  }

  bool start() override {
    if (!m_window) return false;
    m_window->show();
    return true;
  }

  void updateFERoute(const std::string& gameSlug) override {
    if (!m_view || gameSlug.empty()) return;
    // Starts from the page URL of init(), not the current address, so each route replaces the last
    // one. With the built-in page, "chess" gives "qrc:/nrcontainer/index.html#/game/chess".
    QUrl url(m_pageUrl);
    url.setFragment(QStringLiteral("/game/") + QString::fromStdString(gameSlug));
    m_view->navigateToUrl(url.toString());
  }

  void onLoginSuccess() override {
    if (m_view) m_view->broadcastEvent(QCefEvent(QStringLiteral("login.success")));
  }

  void activateMainWindow() override {
    if (!m_window) return;
    // Called only when minimized, because showNormal() would also shrink a maximized window.
    if (m_window->isMinimized()) m_window->showNormal();
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
  }

  void exitApp() override {
    if (m_window) m_window->close();
    if (QCoreApplication::instance()) QCoreApplication::quit();
  }

 private:
  std::weak_ptr<IContainerUIDelegate> m_delegate;
  // Both pointers turn null when Qt destroys the widget, which is why the methods test them before
  // use.
  QPointer<ContainerWindow> m_window;
  QPointer<QCefView> m_view;
  QString m_pageUrl;
};

}  // namespace

std::shared_ptr<IContainerUIController> createContainerUIController() {
  return std::make_shared<ContainerUIController>();
}

}  // namespace Nerith::UI
