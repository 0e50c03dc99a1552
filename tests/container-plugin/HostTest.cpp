// A host loads the module through the engine, drives the real container
// window through the event bus, and unloads it; twice.
#include <gtest/gtest.h>

#include <QApplication>
#include <QUrl>
#include <QWidget>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "NREngine/Engine.h"
#include "QCefView.h"
#include "nrtest/Gate.h"
#include "nrtest/EventLoop.h"
#include "nrtest/HttpTestServer.h"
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

    // Events reach only a loaded front end (the route change may load anew).
    ASSERT_TRUE(waitUntil([&] { return view->showsFrontEnd(); }, 30000));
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

const char kFrontEnd[] = R"HTML(<!DOCTYPE html><html><body><script>
QCefClient.invoke('feAppInfo', { name: 'fe', route: location.hash.replace(/^#/, '') || '/home' });
</script></body></html>)HTML";

// Says it is the front end, without end.
const char kImpostor[] = R"HTML(<!DOCTYPE html><html><body><script>
const say = () => QCefClient.invoke('feAppInfo', { name: 'impostor' });
say();
setInterval(say, 1);
</script></body></html>)HTML";

TEST(ContainerHost, OnlyTheFrontEndSaysWhoItIs) {
  HttpTestServer front, foreign;
  ASSERT_TRUE(front.start());
  ASSERT_TRUE(foreign.start());
  // The way back to the front end is held until the test says.
  Gate back;
  std::atomic<int> loads{0};
  HttpRoute page;
  page.handler = [&](const HttpRequestRecord&) {
    if (loads++ > 0) back.wait();
    return HttpRoute::html(kFrontEnd);
  };
  front.route("GET", "/fe.html", page);
  foreign.route("GET", "/impostor.html", HttpRoute::html(kImpostor));

  auto platform = Nerith::Engine::Platform::getInstance();
  std::string arg0 = "QLT", arg1 = "--fe-url=" + front.baseUrl() + "/fe.html";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  platform->setArguments(2, argv);
  auto bus = platform->platformEventBus();
  std::vector<nlohmann::json> appInfos;
  auto token = bus->registerEventListener(
      "container.feappinfo", [&](const std::shared_ptr<Nerith::Engine::Event>& e) { appInfos.push_back(e->info()); });
  const auto said = [&](const std::string& name) {
    return std::count_if(appInfos.begin(), appInfos.end(),
                         [&](const nlohmann::json& i) { return i.value("name", "") == name; });
  };
  Nerith::Engine::ModuleHost host;
  ASSERT_TRUE(host.load(binDir() + "/libNRContainerPlugin.so", platform)) << host.error();
  auto* view = containerWindow()->findChild<QCefView*>("FEView");
  ASSERT_NE(view, nullptr);
  size_t refused = 0;
  QObject::connect(view, &QCefView::callRefused, [&](int, qint64, const QString&, const QString& method,
                                                     const QString&, const QString&) {
    refused += method == "feAppInfo";
  });
  ASSERT_TRUE(waitUntil([&] { return said("fe") == 1; }, 30000));
  EXPECT_EQ(appInfos.back().value("route", ""), "/home");

  // The front end goes to a page of another origin, which keeps saying it
  // is the front end: nothing of it is posted.
  const std::string away = "location.href = '" + foreign.baseUrl() + "/impostor.html'";
  view->webView()->page()->runJavaScript(QString::fromStdString(away));
  const auto impostorCalls = [&] { return refused + size_t(said("impostor")); };
  ASSERT_TRUE(waitUntil([&] { return impostorCalls() >= 5; }, 30000));

  // A second start routes the front end: the view names it at once, while
  // the other page still runs until the held page arrives.
  bus->postEvent("app.singletonmessage", {{"message", "QLT --game=tz7m_cn"}});
  EXPECT_EQ(QUrl(view->url()).fragment(), "/game/tz7m_cn");
  // The request for the front end's page has come and is held: the calls
  // counted from here on are all made while the view names the front end.
  ASSERT_TRUE(waitUntil([&] { return loads.load() >= 2; }, 30000)) << "the way back is asked for";
  const size_t before = impostorCalls();
  ASSERT_TRUE(waitUntil([&] { return impostorCalls() >= before + 20; }, 30000));
  EXPECT_EQ(loads.load(), 2) << "the way back is held";
  EXPECT_EQ(said("impostor"), 0);

  back.release();
  ASSERT_TRUE(waitUntil([&] { return said("fe") == 2; }, 30000));
  EXPECT_EQ(appInfos.back().value("route", ""), "/game/tz7m_cn");
  EXPECT_EQ(said("impostor"), 0);
  host.unload();
  token.disconnect();
  platform->setArguments(0, nullptr);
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
