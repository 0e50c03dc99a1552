// The container logic between the event bus and a recording controller.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <stdexcept>

#include "../http/LogLines.h"
#include "ContainerLogic.h"
#include "FakeController.h"
#include "nrtest/EventLoop.h"
#include "nrtest/TempEnv.h"

using Nerith::Container::ContainerLogic;
using Nerith::Engine::Platform;
using Strings = std::vector<std::string>;

namespace nr::test {
namespace {

// Gives each test a logic that is already initialised and started on the shared platform, with no
// calls logged yet. The bus outlasts a single test, so TearDown has to take the logic's listeners
// off it again.
class ContainerLogicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is static and still holds what the previous test left, such as the "destroyed" of
    // its teardown.
    fakeControllerLog() = FakeControllerLog();
    platform->setArguments(2, argv);
    ASSERT_TRUE(logic->init(platform));
    ASSERT_TRUE(logic->start());
    // Drops only the calls from start-up. The delegate stays, because a later test reports through
    // it.
    fakeControllerLog().calls.clear();
  }
  // Some tests have already called uninit themselves, so it must bear a second call.
  void TearDown() override { logic->uninit(); }

  void post(const std::string& name, const nlohmann::json& info = nlohmann::json::object()) {
    platform->platformEventBus()->postEvent(name, info);
  }

  // argv needs writable char pointers, which string literals don't give. The arrays are members so
  // that they last as long as the fixture; argc is 2 and leaves out the closing null.
  char arg0[4] = "QLT";
  char arg1[12] = "--fe-url=x";
  char* argv[3] = {arg0, arg1, nullptr};
  std::shared_ptr<Platform> platform = Platform::getInstance();
  std::shared_ptr<ContainerLogic> logic = std::make_shared<ContainerLogic>();
};

TEST_F(ContainerLogicTest, StartUpSubscribesAndHandsTheControllerTheCommandLine) {
  // Undoes SetUp and then empties the log, so that the entries checked below come from this init
  // alone. There is no "start" among them because start isn't called again.
  logic->uninit();
  fakeControllerLog() = FakeControllerLog();
  auto bus = platform->platformEventBus();
  ASSERT_TRUE(logic->init(platform));
  EXPECT_EQ(fakeControllerLog().calls, Strings({"setDelegate", "init"}));
  EXPECT_EQ(fakeControllerLog().argc, 2);
  EXPECT_EQ(fakeControllerLog().delegate.lock().get(), logic.get());
  // A count of 1 also shows that uninit removed the listeners from SetUp; had they stayed, it
  // would be 2.
  for (const char* name : {"plt.platstarted", "login.loginsuccess", "app.singletonmessage", "systray.activatemainwindow",
                           "systray.exitapp", "systray.notificationclicked"})
    EXPECT_EQ(bus->listenerCount(name), 1) << name;
}

TEST_F(ContainerLogicTest, EventsDriveTheControllerInOrder) {
  struct Case {
    const char* event;
    nlohmann::json info;
    Strings calls;
  };
  // The order of calls is part of the check: a second start activates before it routes, a
  // notification routes before it activates. An empty "--game=" still activates but routes
  // nowhere.
  const Case cases[] = {
      {"plt.platstarted", {}, {}},
      {"login.loginsuccess", {}, {"login"}},
      {"systray.activatemainwindow", {}, {"activate"}},
      {"systray.exitapp", {}, {"exit"}},
      {"app.singletonmessage", {{"message", "\"/opt/QLT\" --game=tz7m_cn --show"}}, {"activate", "route tz7m_cn"}},
      {"app.singletonmessage", {{"message", "QLT --show"}}, {"activate"}},
      {"app.singletonmessage", {{"message", "QLT --game="}}, {"activate"}},
      {"systray.notificationclicked", {{"gameSlug", "wd6_cn"}}, {"route wd6_cn", "activate"}},
      // Missing or not text: logged and ignored.
      {"app.singletonmessage", {{"message", 5}}, {}},
      {"app.singletonmessage", {}, {}},
      {"systray.notificationclicked", {{"gameSlug", nullptr}}, {}},
      {"systray.notificationclicked", {}, {}},
  };
  for (const Case& c : cases) {
    fakeControllerLog().calls.clear();
    // An info written as {} in the table is a null json, so it is posted as an empty object.
    // Listeners run inside postEvent on this thread, which is why the log can be compared straight
    // away.
    post(c.event, c.info.is_null() ? nlohmann::json::object() : c.info);
    EXPECT_EQ(fakeControllerLog().calls, c.calls) << c.event << " " << c.info.dump();
  }
}

TEST_F(ContainerLogicTest, ReportsArePostedUnchangedAndNothingArrivesAfterShutdown) {
  auto bus = platform->platformEventBus();
  std::vector<std::pair<std::string, nlohmann::json>> posted;
  auto record = [&](const std::shared_ptr<Nerith::Engine::Event>& e) { posted.emplace_back(e->name(), e->info()); };
  auto t1 = bus->registerEventListener("container.window.statgechanged", record);
  auto t2 = bus->registerEventListener("container.feappinfo", record);
  // The extra key with its array must come through too, so a report rebuilt from chosen fields
  // would fail.
  const nlohmann::json state{{"state", "minimized"}, {"visible", true}, {"extra", {1, 2}}};
  const nlohmann::json info{{"name", "fe"}, {"version", "1.0.0"}};
  auto delegate = fakeControllerLog().delegate.lock();
  ASSERT_TRUE(delegate);
  delegate->onWindowStateChanged(state);
  delegate->onFEAppInfo(info);
  EXPECT_EQ(posted, (std::vector<std::pair<std::string, nlohmann::json>>{
                        {"container.window.statgechanged", state}, {"container.feappinfo", info}}));

  // An event queued from another thread before shutdown is delivered after
  // it: it must not reach the logic.
  QThread* poster = QThread::create([&] { post("systray.activatemainwindow"); });
  poster->start();
  // Waiting here doesn't run this thread's event loop, so the event is posted but still
  // undelivered afterwards. The thread must also have finished before it is deleted.
  poster->wait();
  delete poster;
  // The logic object itself lives on, held by the fixture and by delegate, so the silence that
  // follows has to come from uninit and not from its destruction.
  logic->uninit();
  EXPECT_EQ(fakeControllerLog().calls, Strings({"destroyed"}));
  fakeControllerLog().calls.clear();
  QCoreApplication::processEvents();
  for (const char* name : {"plt.platstarted", "login.loginsuccess", "app.singletonmessage", "systray.activatemainwindow",
                           "systray.exitapp", "systray.notificationclicked"}) {
    // Carries both fields that the handlers read, so a listener left behind couldn't stay quiet
    // merely because its data was missing.
    post(name, {{"message", "QLT --game=x"}, {"gameSlug", "x"}});
    EXPECT_EQ(bus->listenerCount(name), 0) << name;
  }
  QCoreApplication::processEvents();
  EXPECT_TRUE(fakeControllerLog().calls.empty());
  t1.disconnect();
  t2.disconnect();
}

TEST(EventBus, EventsFromOtherThreadsArriveOnTheMainThread) {
  auto bus = Platform::getInstance()->platformEventBus();
  QThread* seenOn = nullptr;
  int seen = 0;
  // Adds n instead of counting calls, so 2 means one delivery. A delivery after the disconnect
  // would make it 7.
  auto token = bus->registerEventListener("t.event", [&](const std::shared_ptr<Nerith::Engine::Event>& e) {
    seenOn = QThread::currentThread();
    seen += e->info().value("n", 0);
  });
  QThread* poster = QThread::create([&] { bus->postEvent("t.event", {{"n", 2}}); });
  poster->start();
  poster->wait();
  delete poster;
  EXPECT_EQ(seen, 0) << "queued, not called on the posting thread";
  ASSERT_TRUE(waitUntil([&] { return seen == 2; }));
  EXPECT_EQ(seenOn, QThread::currentThread());
  token.disconnect();
  bus->postEvent("t.event", {{"n", 5}});
  EXPECT_EQ(seen, 2);
}

// Qt's messages while it lives.
class QtMessages {
 public:
  QtMessages() {
    lines().clear();
    // Qt takes a plain function pointer here, so the lambda can't capture anything and writes to
    // the static list instead.
    m_previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
      lines().push_back(text.toStdString());
    });
  }
  // Puts back the handler found at construction, so nested objects must end in reverse order.
  ~QtMessages() { qInstallMessageHandler(m_previous); }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> all;
    return all;
  }

 private:
  QtMessageHandler m_previous;
};

TEST(EventBus, AThrowingListenerIsLoggedAndTheOthersStillGetTheEvent) {
  auto bus = Platform::getInstance()->platformEventBus();
  QtMessages messages;
  Strings got;
  auto first = bus->registerEventListener("t.throwing", [&](const auto&) { got.push_back("first"); });
  auto thrower = bus->registerEventListener("t.throwing", [](const auto&) -> void {
    throw std::runtime_error("bad data");
  });
  // An int has no what() to log, so this takes the "unknown type" path. Both throwers are
  // registered between first and last, so "last" shows that delivery went on past them.
  auto odd = bus->registerEventListener("t.throwing", [](const auto&) -> void { throw 7; });
  auto last = bus->registerEventListener("t.throwing", [&](const auto&) { got.push_back("last"); });

  bus->postEvent("t.throwing", nlohmann::json::object());
  EXPECT_EQ(got, Strings({"first", "last"}));
  // Queued from another thread, the same event reaches the event loop: it
  // goes on, and so do the other listeners.
  QThread* poster = QThread::create([&] { bus->postEvent("t.throwing", nlohmann::json::object()); });
  poster->start();
  poster->wait();
  delete poster;
  ASSERT_TRUE(waitUntil([&] { return got.size() == 4; }));
  EXPECT_EQ(got, Strings({"first", "last", "first", "last"}));

  const std::vector<std::string> lines = QtMessages::lines();
  // A line counts only if it names the event as well as the text. Two posts with one line per
  // thrower give 2 for each text.
  const auto count = [&](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("t.throwing") != std::string::npos && l.find(text) != std::string::npos;
    });
  };
  EXPECT_EQ(count("bad data"), 2);
  EXPECT_EQ(count("unknown type"), 2);
  // The first and last listeners write to got by reference, so they are disconnected before it
  // goes out of scope.
  for (auto* token : {&first, &thrower, &odd, &last}) token->disconnect();
}

}  // namespace
}  // namespace nr::test
