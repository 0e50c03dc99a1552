/*
 * Runs dialogs for real and checks how each way of answering, hiding or destroying one ends
 * doModal(). Because doModal() blocks, a test queues its steps beforehand on a zero timer, mostly
 * through whenRunning, and the dialog's own loop then carries them out. The steps write to locals
 * captured by reference, and most checks on these follow once doModal() has returned. The alert
 * box tests also find child widgets by object name, to read their texts and see which buttons are
 * offered.
 */
#include "UiKit/AlertBox.h"
#include "UiKit/BaseDialog.h"
#include "nrtest/EventLoop.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {

using namespace UiKit;
using nr::test::waitUntil;

// Runs step once the dialog's loop has started.
void whenRunning(QWidget* dialog, std::function<void()> step) {
  // The dialog is the timer's context, so the step is dropped if the dialog dies first. The step
  // is captured by copy because this function returns long before the timer fires.
  QTimer::singleShot(0, dialog, [dialog, step] {
    // A failed wait is only recorded and the step still runs; without it nothing would answer the
    // dialog and doModal() would go on blocking.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog));
    step();
  });
}

// Searches all descendants and gives null for an unknown name; callers use the result unchecked.
QPushButton* button(QWidget* w, const char* name) { return w->findChild<QPushButton*>(QLatin1String(name)); }

TEST(DialogModal, ResultFollowsTheWayTheDialogIsAnswered) {
  struct Case {
    const char* way;
    std::function<void(BaseDialog&)> answer;
    int result;
  } cases[] = {
      {"accept", [](BaseDialog& d) { d.accept(); }, 1},
      {"reject", [](BaseDialog& d) { d.reject(); }, 0},
      {"close button", [](BaseDialog& d) { button(&d, "sysbtn_close")->click(); }, 0},
      {"close", [](BaseDialog& d) { d.close(); }, 0},
      {"escape", [](BaseDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }, 0},
      {"keypad enter", [](BaseDialog& d) { QTest::keyClick(&d, Qt::Key_Enter, Qt::KeypadModifier); }, 1},
  };
  for (const Case& c : cases) {
    BaseDialog d;
    int accepted = 0, rejected = 0;
    QObject::connect(&d, &BaseDialog::accepted, [&] { ++accepted; });
    QObject::connect(&d, &BaseDialog::rejected, [&] { ++rejected; });
    whenRunning(&d, [&] { c.answer(d); });
    EXPECT_EQ(d.doModal(), c.result) << c.way;
    EXPECT_EQ(d.result(), c.result) << c.way;
    EXPECT_FALSE(d.isVisible()) << c.way;
    EXPECT_FALSE(d.testAttribute(Qt::WA_ShowModal)) << c.way;
    // The result doubles as the expected signal count: an accepted dialog returns 1 and emits
    // accepted once, the others return 0 and emit it zero times.
    EXPECT_EQ(accepted, c.result) << c.way;
    // Reject, the close button and Escape emit rejected once, but a plain close() returns 0
    // without any signal. The std::string makes this compare the text, not the pointers.
    EXPECT_EQ(rejected, c.result == 1 ? 0 : c.way == std::string("close") ? 0 : 1) << c.way;
  }
}

TEST(DialogModal, ReturnKeyDoesNotAnswer) {
  BaseDialog d;
  whenRunning(&d, [&] {
    // Unlike the keypad's Enter, which accepts in the table above, the main Return key must leave
    // the dialog open.
    QTest::keyClick(&d, Qt::Key_Return);
    EXPECT_TRUE(d.isVisible());
    d.accept();
  });
  EXPECT_EQ(d.doModal(), 1);
}

TEST(DialogModal, RecursiveCallIsRefusedAndTheLoopGoesOn) {
  BaseDialog d;
  // Starts at a value that differs from the expected -1, so the check also shows that the inner
  // call took place.
  int inner = 99;
  whenRunning(&d, [&] {
    inner = d.doModal();
    d.accept();
  });
  EXPECT_EQ(d.doModal(), 1);
  EXPECT_EQ(inner, -1);
}

TEST(DialogModal, DeleteOnCloseDeletesOnlyAfterTheLoop) {
  // The dialog lives on the heap because it deletes itself; the QPointer turns null when that
  // happens.
  QPointer<BaseDialog> d = new BaseDialog;
  d->setAttribute(Qt::WA_DeleteOnClose);
  bool aliveAfterClose = false;
  whenRunning(d, [&] {
    d->accept();
    // Delivers pending deferred deletes at once. Had accept() already queued the deletion, the
    // dialog would be gone here, while doModal() was still on the stack.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    aliveAfterClose = !d.isNull();
  });
  EXPECT_EQ(d->doModal(), 1);
  EXPECT_TRUE(aliveAfterClose);
  EXPECT_TRUE(d.isNull());
}

TEST(DialogModal, DestroyedWhileRunningReturnsZero) {
  auto* d = new BaseDialog;
  // The dialog is destroyed inside its own loop, so d dangles once doModal() returns and must not
  // be used or deleted afterwards.
  whenRunning(d, [d] { d->deleteLater(); });
  EXPECT_EQ(d->doModal(), 0);
}

TEST(DialogModal, HidingTheDialogEndsTheLoop) {
  const struct {
    const char* way;
    std::function<void(BaseDialog&)> hide;
  } cases[] = {
      {"hide", [](BaseDialog& d) { d.hide(); }},
      {"setVisible", [](BaseDialog& d) { d.setVisible(false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    BaseDialog d;
    int rejected = 0;
    QObject::connect(&d, &BaseDialog::rejected, [&] { ++rejected; });
    // Only a loop that goes on invisibly meets the watchdog.
    bool watchdog = false;
    // Turns a hang into a failure: if hiding does not end the loop, the timer rejects the dialog
    // after three seconds and doModal() can return.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
      watchdog = true;
      d.reject();
    });
    whenRunning(&d, [&] {
      c.hide(d);
      guard.start(3000);
    });
    EXPECT_EQ(d.doModal(), 0);
    EXPECT_FALSE(watchdog);
    EXPECT_FALSE(d.isVisible());
    EXPECT_FALSE(d.testAttribute(Qt::WA_ShowModal));
    EXPECT_EQ(rejected, 0) << "a hide is no answer";
  }
}

TEST(DialogModal, RefusedCloseKeepsTheDialogRunning) {
  BaseDialog d;
  bool veto = true;
  QObject::connect(&d, &BaseWindow::queryClose, [&](QEvent* e) {
    if (veto) e->ignore();
  });
  bool stillRunning = false;
  whenRunning(&d, [&] {
    // Each of these three asks queryClose and is refused, so none of them may end the loop.
    button(&d, "sysbtn_close")->click();
    QTest::keyClick(&d, Qt::Key_Escape);
    d.close();
    // The loop must still be running: a nested call is refused.
    QTimer::singleShot(0, &d, [&] {
      // The visibility test comes first, so a dialog that was wrongly hidden is not started again
      // by the nested call.
      stillRunning = d.isVisible() && d.doModal() == -1;
      veto = false;
      d.accept();
    });
  });
  EXPECT_EQ(d.doModal(), 1);
  EXPECT_TRUE(stillRunning);
}

TEST(DialogModal, OpenIsWindowModalAndReturnsAtOnce) {
  BaseDialog d;
  // No queued step is needed here, since open() does not block.
  d.open();
  EXPECT_TRUE(d.isVisible());
  EXPECT_EQ(d.windowModality(), Qt::WindowModal);
  bool accepted = false;
  QObject::connect(&d, &BaseDialog::accepted, [&] { accepted = true; });
  d.accept();
  EXPECT_TRUE(accepted);
  EXPECT_FALSE(d.isVisible());
}

TEST(AlertBox, FixedSizeWithoutMaximiseOrMinimise) {
  AlertBox box;
  // With a title bar of 24 this is 348 by 224; equal minimum and maximum sizes make the box fixed.
  EXPECT_EQ(box.minimumSize(), QSize(348, box.titlebarHeigh() + 200));
  EXPECT_EQ(box.maximumSize(), box.minimumSize());
  EXPECT_EQ(box.titlebarHeigh(), 24);
  // The box is never shown, so isVisible() would be false for every child; isHidden() tells
  // whether the child itself was hidden.
  EXPECT_TRUE(button(&box, "sysbtn_max")->isHidden());
  EXPECT_TRUE(button(&box, "sysbtn_min")->isHidden());
  EXPECT_TRUE(box.findChild<QLabel*>("helperlbl")->isHidden());
  for (const char* part : {"titlelbl", "messagelbl", "acceptbtn", "rejectbtn", "checkbox", "helperlbl"})
    EXPECT_NE(box.findChild<QWidget*>(part), nullptr) << part;
}

TEST(AlertBox, FlagsChooseTheButtons) {
  struct Case {
    int flags;
    // Bit 1 offers accept and bit 2 offers reject, so 3 offers both. Zero falls back to accept
    // alone, while 4 has neither bit and leaves no button.
    bool accept, reject;
  } cases[] = {{0, true, false}, {1, true, false}, {2, false, true}, {3, true, true}, {4, false, false}};
  for (const Case& c : cases) {
    // The helper and checkbox values start as true, the opposite of what is expected, so a step
    // that never ran would fail the test.
    bool acceptShown = false, rejectShown = false, helperShown = true, checkShown = true;
    QString title, message;
    // The box is created inside showModalAlert, so the step has no pointer to it and searches the
    // visible top-level widgets instead.
    QTimer::singleShot(0, [&] {
      AlertBox* box = nullptr;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* b = qobject_cast<AlertBox*>(w); b && b->isVisible()) box = b;
      ASSERT_NE(box, nullptr);
      acceptShown = !button(box, "acceptbtn")->isHidden();
      rejectShown = !button(box, "rejectbtn")->isHidden();
      helperShown = !box->findChild<QWidget*>("helperlbl")->isHidden();
      checkShown = !box->findChild<QWidget*>("checkbox")->isHidden();
      title = box->findChild<QLabel*>("titlelbl")->text();
      message = box->findChild<QLabel*>("messagelbl")->text();
      box->reject();
    });
    EXPECT_EQ(showModalAlert("Título", "Nachricht ü", nullptr, c.flags), 0) << c.flags;
    EXPECT_EQ(acceptShown, c.accept) << c.flags;
    EXPECT_EQ(rejectShown, c.reject) << c.flags;
    EXPECT_FALSE(helperShown);
    EXPECT_FALSE(checkShown);
    EXPECT_EQ(title, QString::fromUtf8("Título"));
    EXPECT_EQ(message, QString::fromUtf8("Nachricht ü"));
  }
}

TEST(AlertBox, AcceptButtonAnswersOne) {
  AlertBox box;
  whenRunning(&box, [&] { button(&box, "acceptbtn")->click(); });
  EXPECT_EQ(box.doModal(), 1);
}

TEST(AlertBox, HelperLinkCallsTheLastHandlerOnly) {
  AlertBox box;
  auto* helper = box.findChild<QLabel*>("helperlbl");
  QMetaObject::invokeMethod(helper, "linkActivated", Q_ARG(QString, "x"));  // no handler: nothing
  int first = 0, second = 0;
  box.setHelperButtonHandler([&] { ++first; });
  // Setting a handler replaces the previous one, so one click on the link must raise second and
  // leave first at zero.
  box.setHelperButtonHandler([&] { ++second; });
  box.setHelperButtonText("<a href=\"help\">Help</a>");
  box.setHelperButtonVisible(true);
  emit helper->linkActivated("help");
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_FALSE(helper->isHidden());
  EXPECT_EQ(helper->text(), "<a href=\"help\">Help</a>");

  box.setCheckboxText("never again");
  box.setCheckboxChecked(true);
  auto* check = box.findChild<QCheckBox*>("checkbox");
  EXPECT_TRUE(check->isChecked());
  EXPECT_EQ(check->text(), "never again");
}

}  // namespace
