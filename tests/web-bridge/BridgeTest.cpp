// Binding, registration and the failures without a view; the view's signals
// are raised by the test, no page is loaded.
#include <gtest/gtest.h>

#include <memory>

#include "../http/LogLines.h"
#include "Gui/FEContainerBridge.h"
#include "QCefView.h"
#include "Receivers.h"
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

}  // namespace
}  // namespace nr::test
