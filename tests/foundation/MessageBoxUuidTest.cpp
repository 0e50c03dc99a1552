/*
 * Tests the text form of UUIDs and the two ways MessageBox::Critical reports an error. With
 * NR_MESSAGEBOX_LOG naming a file, each call adds a line of title, tab and text there. Without it,
 * a modal QMessageBox blocks the caller until it is closed, so the test must arrange the closing
 * beforehand.
 */
#include "Common/MessageBox.h"
#include "Common/UUID.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTimer>

#include <cstdlib>
#include <set>
#include <string>

namespace {

class MessageBoxTest : public nr::test::TempEnvTest {};
namespace MessageBox = Nerith::Common::MessageBox;
namespace UUID = Nerith::Common::UUID;

TEST(Uuid, FormatsWithAndWithoutBraces) {
  // The fixed 4 is the version digit of a random UUID; [89ab] are the digits whose top two bits
  // are the variant 10, from 8 (1000) to b (1011).
  QRegularExpression plain("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = UUID::CreateUuid(false);
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(plain.match(QString::fromStdString(id)).hasMatch()) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  std::string braced = UUID::CreateUuid(true);
  ASSERT_EQ(braced.size(), 38u);
  EXPECT_EQ(braced.front(), '{');
  EXPECT_EQ(braced.back(), '}');
  EXPECT_TRUE(plain.match(QString::fromStdString(braced.substr(1, 36))).hasMatch()) << braced;
}

TEST_F(MessageBoxTest, LogRecordsInsteadOfShowing) {
  std::string log = env.path("boxes.log");
  ::setenv("NR_MESSAGEBOX_LOG", log.c_str(), 1);
  MessageBox::Critical("Error", "Start failed: \xE6\x97\xA5\xE6\x9C\xAC");
  MessageBox::Critical("T\xC3\xADtulo", "second");
  ::unsetenv("NR_MESSAGEBOX_LOG");
  EXPECT_EQ(nr::test::readFile(log),
            "Error\tStart failed: \xE6\x97\xA5\xE6\x9C\xAC\nT\xC3\xADtulo\tsecond\n");
}

TEST_F(MessageBoxTest, ShowsARealCriticalBox) {
  ::unsetenv("NR_MESSAGEBOX_LOG");
  QString title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  int buttons = 0;
  // Closes the box from its own modal loop once it is up.
  std::function<void()> closeWhenShown;
  // Tries again every 10 ms until a box is up. It captures itself and the locals by reference,
  // which holds because Critical does not return before the click.
  closeWhenShown = [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) {
      QTimer::singleShot(10, closeWhenShown);
      return;
    }
    // Read before the click, which ends the modal loop.
    title = box->windowTitle();
    text = box->text();
    icon = box->icon();
    buttons = box->buttons().size();
    box->button(QMessageBox::Ok)->click();
  };
  QTimer::singleShot(0, closeWhenShown);
  MessageBox::Critical("Fehler \xC3\xBC", "Text \xE2\x82\xAC");
  EXPECT_EQ(title, QString::fromUtf8("Fehler \xC3\xBC"));
  EXPECT_EQ(text, QString::fromUtf8("Text \xE2\x82\xAC"));
  EXPECT_EQ(icon, QMessageBox::Critical);
  EXPECT_EQ(buttons, 1);
}

}  // namespace
