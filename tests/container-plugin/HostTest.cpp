// A host loads the module through the engine, drives the real container
// window through the event bus, and unloads it; twice.
#include <gtest/gtest.h>

#include <QApplication>
#include <QUrl>
#include <QWidget>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "NREngine/Engine.h"
#include "QCefView.h"
#include "nrtest/EventLoop.h"
#include "nrtest/TempEnv.h"

namespace nr::test {
namespace {

QWidget* containerWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (widget->objectName() == "ContainerWindow") return widget;
  return nullptr;
}

TEST(ContainerHost, LoadsRunsAndUnloadsTheModuleTwice) {
  auto platform = Nerith::Engine::Platform::getInstance();
  char arg0[] = "QLT";
  char* argv[] = {arg0, nullptr};
  platform->setArguments(1, argv);
  auto bus = platform->platformEventBus();
  std::vector<nlohmann::json> states;
  std::vector<nlohmann::json> appInfos;
  auto t1 = bus->registerEventListener("container.window.statgechanged",
                                       [&](const std::shared_ptr<Nerith::Engine::Event>& e) { states.push_back(e->info()); });
  auto t2 = bus->registerEventListener("container.feappinfo",
                                       [&](const std::shared_ptr<Nerith::Engine::Event>& e) { appInfos.push_back(e->info()); });

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    states.clear();
    appInfos.clear();
    Nerith::Engine::ModuleHost host;
    ASSERT_TRUE(host.load(binDir() + "/libNRContainerPlugin.so", platform)) << host.error();
    EXPECT_EQ(host.moduleId(), "{303a2b6d-fd44-4d2a-a2e6-e7a14d41bd93}");
    ASSERT_EQ(host.plugins().size(), 1u);
    QWidget* window = containerWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    auto* view = window->findChild<QCefView*>("FEView");
    ASSERT_NE(view, nullptr);
    // The built-in front end says who it is once loaded.
    ASSERT_TRUE(waitUntil([&] { return !appInfos.empty(); }, 30000));
    EXPECT_EQ(appInfos.front().value("name", ""), "nerith-fe");
    EXPECT_EQ(appInfos.front().value("route", ""), "/home");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), (nlohmann::json{{"state", "normal"}, {"visible", true}}));

    window->showMinimized();
    bus->postEvent("app.singletonmessage", {{"message", "QLT --game=tz7m_cn"}});
    EXPECT_FALSE(window->isMinimized());
    EXPECT_EQ(QUrl(view->url()).fragment(), "/game/tz7m_cn");
    ASSERT_TRUE(waitUntil([&] { return view->webView()->title() == "Nerith /game/tz7m_cn"; }, 30000));
    if (const char* shot = std::getenv("NR_CONTAINER_SHOT"); shot && round == 0) {
      // For people looking at the window: let the page paint first.
      spinFor(1000);
      window->grab().save(shot);
    }

    bus->postEvent("login.loginsuccess", nlohmann::json::object());
    QString login;
    ASSERT_TRUE(waitUntil(
        [&] {
          view->webView()->page()->runJavaScript("document.getElementById('login').textContent",
                                                 [&login](const QVariant& v) { login = v.toString(); });
          return login == "Signed in";
        },
        30000));

    bus->postEvent("systray.notificationclicked", {{"gameSlug", "wd6_cn"}});
    EXPECT_EQ(QUrl(view->url()).fragment(), "/game/wd6_cn");

    EXPECT_TRUE(host.unload()) << "the module closes when nothing of it lives";
    EXPECT_EQ(containerWindow(), nullptr);
    EXPECT_EQ(bus->listenerCount("app.singletonmessage"), 0);
  }
  t1.disconnect();
  t2.disconnect();
}

TEST(ContainerHost, OptionsEndWhereTheUrlBegins) {
  auto platform = Nerith::Engine::Platform::getInstance();
  struct Case {
    std::vector<std::string> args;
    const char* frontEnd;
  };
  const Case cases[] = {
      // What follows the URL is the URL's own text.
      {{"QLT", "--url=nerith://open", "--fe-url=http://127.0.0.1:1/evil.html"}, "qrc:/nrcontainer/index.html"},
      {{"QLT", "--url=nerith://open --fe-url=http://127.0.0.1:1/evil.html"}, "qrc:/nrcontainer/index.html"},
      {{"QLT", "--fe-url=http://127.0.0.1:1/fe.html", "--url=nerith://open"}, "http://127.0.0.1:1/fe.html"},
      // An empty URL ends nothing.
      {{"QLT", "--url=", "--fe-url=http://127.0.0.1:1/fe.html"}, "http://127.0.0.1:1/fe.html"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> texts = c.args;
    std::vector<char*> argv;
    for (std::string& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    platform->setArguments(int(texts.size()), argv.data());
    Nerith::Engine::ModuleHost host;
    ASSERT_TRUE(host.load(binDir() + "/libNRContainerPlugin.so", platform)) << host.error();
    QWidget* window = containerWindow();
    ASSERT_NE(window, nullptr);
    auto* view = window->findChild<QCefView*>("FEView");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->loadedUrl().toStdString(), c.frontEnd) << c.args[1];
    host.unload();
  }
  platform->setArguments(0, nullptr);
}

TEST(ContainerHost, ExitAppEndsTheEventLoop) {
  auto platform = Nerith::Engine::Platform::getInstance();
  char arg0[] = "QLT";
  char* argv[] = {arg0, nullptr};
  platform->setArguments(1, argv);
  Nerith::Engine::ModuleHost host;
  ASSERT_TRUE(host.load(binDir() + "/libNRContainerPlugin.so", platform)) << host.error();
  QMetaObject::invokeMethod(
      qApp, [&] { platform->platformEventBus()->postEvent("systray.exitapp", nlohmann::json::object()); },
      Qt::QueuedConnection);
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_FALSE(containerWindow() && containerWindow()->isVisible());
  host.unload();
}

}  // namespace
}  // namespace nr::test
