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

}  // namespace
}  // namespace nr::test
