// Binding, registration and the failures without a view; the view's signals
// are raised by the test, no page is loaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "../http/LogLines.h"
#include "Gui/FEContainerBridge.h"
#include "QCefView.h"
#include "Receivers.h"
#include "RefusalLog.h"
#include "nrtest/TempEnv.h"

using Nerith::Gui::FEContainerBridge;

namespace nr::test {
namespace {

FEContainerBridge& bridge() { return FEContainerBridge::getInstance(); }

// A receiver that counts who watches its end.
class WatchedReceiver : public Receiver {
 public:
  using Receiver::Receiver;
  int endWatchers() const { return receivers(SIGNAL(destroyed(QObject*))); }
};

// Made before the process-wide bridge and so destroyed after it, at exit.
QStringList atExitJournal;
WatchedReceiver atExitReceiver("AtExit", &atExitJournal);

void pagePing(QCefView& view, qint64 frame = QCefView::MainFrameId) {
  emit view.invokeMethod(view.browserId(), frame, "ping", {QVariantMap{{"n", 1}}});
}

bool logged(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

TEST(WebBridge, BindingKeepsOneConnectionToTheLatestView) {
  QStringList journal;
  Receiver receiver("A", &journal);
  bridge().connectInvokableObject(&receiver);
  QCefView first;
  QCefView second;
  bridge().setBridgeHost(&first);
  bridge().setBridgeHost(&first);
  bridge().setBridgeHost(nullptr);
  pagePing(first);
  EXPECT_EQ(journal, QStringList{"A ping {\"n\":1}"});

  bridge().setBridgeHost(&second);
  bridge().setBridgeHost(&second);
  pagePing(first);
  pagePing(second);
  // Another view's browser, or a sub-frame of the bound one, is not heard.
  emit second.invokeMethod(first.browserId(), QCefView::MainFrameId, "ping", {});
  pagePing(second, 2);
  EXPECT_EQ(journal, QStringList({"A ping {\"n\":1}", "A ping {\"n\":1}"}));
}

TEST(WebBridge, ReceiversAreHeldOnceAndDroppedWhenDestroyed) {
  QStringList journal;
  QCefView view;
  bridge().setBridgeHost(&view);
  auto gone = std::make_unique<Receiver>("Gone", &journal);
  Receiver both("Both", &journal);
  bridge().connectInvokableObject(nullptr);
  bridge().connectInvokableObject(gone.get());
  bridge().connectInvokableObject(&both);
  bridge().connectInvokableObject(&both);
  bridge().connectQueryableObject(gone.get());
  bridge().connectQueryableObject(&both);
  gone.reset();

  pagePing(view);
  emit view.cefQueryRequest(view.browserId(), QCefView::MainFrameId,
                            QCefQuery(R"({"action":"echo","data":{"q":2}})", 7, QCefView::MainFrameId, view.browserId()));
  EXPECT_EQ(journal, QStringList({"Both ping {\"n\":1}", "Both echo {\"q\":2}"}));
}

TEST(WebBridge, WithoutALiveViewAnswersAndEventsFailWithALogLine) {
  TempEnv env;
  LogLines log(env.makeDir("log"));
  {
    auto view = std::make_unique<QCefView>();
    bridge().setBridgeHost(view.get());
    // Not pending in the view: the view refuses it.
    EXPECT_FALSE(bridge().responseQuery(QCefQuery("stale", 99, QCefView::MainFrameId, view->browserId())));
  }
  EXPECT_FALSE(bridge().responseQuery(QCefQuery("late answer", 1)));
  bridge().broadCastEvent("late.event", QJsonObject{{"k", 1}});
  const std::vector<std::string> lines = log.close();
  EXPECT_TRUE(logged(lines, "Failed to response query:stale"));
  EXPECT_TRUE(logged(lines, "Invalid host view, query:late answer"));
  EXPECT_TRUE(logged(lines, "Invalid host view, event:late.event"));
  EXPECT_EQ(QMetaType::type("QCefQuery"), qMetaTypeId<QCefQuery>());
}

TEST(WebBridge, AReceiverThatOutlivesItsBridgeTouchesNothingOfIt) {
  QStringList journal;
  auto receiver = std::make_unique<WatchedReceiver>("Late", &journal);
  const int before = receiver->endWatchers();
  {
    FEContainerBridge own;
    own.connectInvokableObject(receiver.get());
    own.connectQueryableObject(receiver.get());
    EXPECT_EQ(receiver->endWatchers(), before + 2);
  }
  EXPECT_EQ(receiver->endWatchers(), before) << "the bridge's watch ends with the bridge";
  receiver.reset();

  // The process-wide bridge goes at exit before this receiver does.
  bridge().connectInvokableObject(&atExitReceiver);
  bridge().connectQueryableObject(&atExitReceiver);
  EXPECT_EQ(atExitReceiver.endWatchers(), 2);
}

TEST(FrontEndOrigin, PagesOfTheFrontEndAndOthers) {
  struct Case {
    const char* frontEnd;
    const char* page;
    bool same;
  };
  const Case cases[] = {
      // The scheme's default port is the same as none; case and path do not count.
      {"http://host:80/fe/index.html", "http://host/fe/other.html?x#y", true},
      {"https://Host.Example/fe", "https://host.example:443/", true},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/b", true},
      {"http://host/a", "http://host:8080/a", false},
      {"http://host/a", "https://host/a", false},
      {"https://host:443/a", "https://other/a", false},
      {"https://bücher.example/a", "https://xn--bcher-kva.example/b", true},
      // A local front end is its own file, whatever its spelling.
      {"file:///tmp/fe/index.html", "file:///tmp/fe/index.html#/game/x", true},
      {"file:///tmp/fe/sub/../index.html", "file:///tmp/fe/index.html?q=1", true},
      {"file:///tmp/fe/index.html", "file:///tmp/fe/other.html", false},
      {"file:///tmp/fe/index.html", "file://", false},
      {"file:///tmp/fe/", "file:///tmp/fe/", false},
      {"qrc:/nrcontainer/index.html", "qrc:/nrcontainer/index.html#/home", true},
      {"qrc:/nrcontainer/index.html", "qrc:/other/index.html", false},
      // Pages of no origin are nobody's.
      {"data:text/html,x", "data:text/html,x", false},
      {"about:blank", "about:blank", false},
      {"http://host/a", "blob:http://host/0c1e", false},
      {"", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(QCefView::isFrontEndPage(QUrl(QString::fromUtf8(c.frontEnd)), QUrl(QString::fromUtf8(c.page))), c.same)
        << c.frontEnd << " / " << c.page;
  EXPECT_EQ(QCefView::originKey(QUrl("http://Host:80/x")), "http://host:80");
  EXPECT_EQ(QCefView::originKey(QUrl("file:///tmp/a%20b.html#f")), "file:///tmp/a b.html");
}

// The view is the one way a page reaches native code, so its rule of who is
// the front end cannot be gone around: no other code opens a channel to a
// page or puts a script into one.
TEST(FrontEndOrigin, NoCodeButTheViewTalksToPages) {
  const std::filesystem::path source(NR_TEST_SOURCE_DIR);
  const std::filesystem::path view = source / "external" / "QCefView";
  std::vector<std::string> found;
  for (const char* top : {"src", "external", "hosts", "uikit", "installer", "tools"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(source / top)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".js")) continue;
      if (entry.path().string().rfind(view.string(), 0) == 0) continue;
      const std::string text = readFile(entry.path().string());
      for (const char* word : {"QWebChannel", "webChannelTransport", "QWebEngineScript", "setWebChannel"})
        if (text.find(word) != std::string::npos) found.push_back(entry.path().string() + ": " + word);
    }
  }
  EXPECT_TRUE(found.empty()) << found.front();
}

TEST(RefusalLog, OneLinePerPageAndNameAndAFewASecond) {
  using namespace std::chrono;
  steady_clock::time_point now{};
  Nerith::Gui::RefusalLog log([&] { return now; });
  qint64 notLogged = -1;
  // One line per name, the name cut short.
  EXPECT_TRUE(log.admit("http://a:80", "ping", &notLogged));
  EXPECT_EQ(notLogged, 0);
  EXPECT_FALSE(log.admit("http://a:80", "ping", &notLogged));
  const QString longName(5000, QLatin1Char('m'));
  EXPECT_TRUE(log.admit("http://a:80", longName, &notLogged));
  EXPECT_FALSE(log.admit("http://a:80", longName + "x", &notLogged)) << "the same once cut";
  // Three lines a second per page; the others are counted.
  EXPECT_TRUE(log.admit("http://a:80", "third", &notLogged));
  EXPECT_EQ(notLogged, 1) << "the long name again";
  EXPECT_FALSE(log.admit("http://a:80", "fourth", &notLogged));
  EXPECT_TRUE(log.admit("http://b:80", "fourth", &notLogged)) << "another page has its own lines";
  now += milliseconds(999);
  EXPECT_FALSE(log.admit("http://a:80", "fourth", &notLogged));
  now += milliseconds(1);
  EXPECT_TRUE(log.admit("http://a:80", "fourth", &notLogged));
  EXPECT_EQ(notLogged, 2) << "fourth twice";
  // A flood of new names in one second gets three lines, a page of no
  // origin too; pages beyond the bound share one entry.
  int lines = 0;
  now += seconds(1);
  for (int i = 0; i < 10000; ++i) lines += log.admit("data:", QString::number(i), &notLogged);
  EXPECT_EQ(lines, Nerith::Gui::RefusalLog::kLinesPerSecond);
  lines = 0;
  for (int i = 0; i < 10000; ++i)
    lines += log.admit(QStringLiteral("http://p%1:80").arg(i), QString::number(i), &notLogged);
  EXPECT_EQ(lines, Nerith::Gui::RefusalLog::kPages - 3 + Nerith::Gui::RefusalLog::kLinesPerSecond);
  EXPECT_EQ(Nerith::Gui::RefusalLog::cut("abcdef", 3), "abc...");
}

}  // namespace
}  // namespace nr::test
