/*
 * Checks how ElideLabel cuts a text that does not fit: by width on one line, by height when
 * wrapped, and inside HTML. The tests set text() against the source string, because text() returns
 * what is shown while fullText() keeps the source. A cut text must end with an ellipsis and put
 * the source in the tool tip.
 */
#include "ElideLabel.h"

#include <gtest/gtest.h>

#include <QTextDocument>
#include <QVBoxLayout>

namespace {

const QChar kEllipsis(0x2026);
const QString kLong = QStringLiteral(
    "Not enough space on this drive. Please free some space or choose another folder and try again later.");

// Drops the tags through QTextDocument, since in the HTML the ellipsis may be followed by closing
// tags.
QString plain(const QString& html) {
  QTextDocument doc;
  doc.setHtml(html);
  return doc.toPlainText();
}

TEST(ElideLabel, OneLineShortensToItsWidthAndGrowsBack) {
  QWidget window;
  ElideLabel label(&window);
  label.setText(kLong);
  label.resize(160, 24);
  EXPECT_EQ(label.text(), kLong) << "hidden: the whole text until shown";
  window.show();
  EXPECT_TRUE(label.isElided());
  EXPECT_TRUE(label.text().endsWith(kEllipsis));
  // chopped(1) takes off the ellipsis; what is left must be an unchanged start of the source.
  EXPECT_TRUE(kLong.startsWith(label.text().chopped(1)));
  EXPECT_LE(label.sizeHint().width(), label.width());
  EXPECT_EQ(label.toolTip(), kLong);
  EXPECT_EQ(label.fullText(), kLong);

  label.resize(2000, 24);
  EXPECT_EQ(label.text(), kLong);
  EXPECT_TRUE(label.toolTip().isEmpty());
  label.setText(QStringLiteral("short"));
  EXPECT_EQ(label.text(), QStringLiteral("short"));
}

TEST(ElideLabel, WrappedKeepsTheLinesOfItsHeightEndingAtAWord) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* label = new ElideLabel(&window);
  label->setWordWrap(true);
  label->setFixedWidth(200);
  // Room for two lines; the 2 spare pixels are too few for a third.
  label->setMaximumHeight(2 * label->fontMetrics().lineSpacing() + 2);
  layout->addWidget(label);
  window.show();
  label->setText(kLong);
  ASSERT_TRUE(label->isElided());
  const QString shown = label->text();
  EXPECT_TRUE(shown.endsWith(kEllipsis));
  EXPECT_LE(label->heightForWidth(label->width()), label->maximumHeight());
  const QString kept = shown.chopped(1);
  EXPECT_TRUE(kLong.startsWith(kept));
  EXPECT_FALSE(kept.endsWith(QLatin1Char(' ')));
  // kept.size() is the index of the first character dropped. A cut after "Not enough sp" would
  // find 'a' at index 13 and fail.
  EXPECT_EQ(kLong.at(kept.size()), QLatin1Char(' ')) << "cut at a word end: " << shown.toStdString();
  EXPECT_EQ(label->toolTip(), kLong);
}

TEST(ElideLabel, RichTextKeepsItsLinksUpToTheCut) {
  QWidget window;
  ElideLabel label(&window);
  label.setWordWrap(true);
  label.setFixedSize(220, label.fontMetrics().lineSpacing() + 2);
  window.show();
  const QString html = QStringLiteral(
      "Read the <a href=\"https://legal.example/terms\">License Agreement</a> and the "
      "<a href=\"https://legal.example/privacy\">Privacy Policy</a> before you go on with the installation.");
  label.setText(html);
  ASSERT_TRUE(label.isElided());
  EXPECT_TRUE(plain(label.text()).endsWith(kEllipsis)) << plain(label.text()).toStdString();
  EXPECT_TRUE(label.text().contains(QStringLiteral("href=\"https://legal.example/terms\"")));
  // The word stands at the very end of the source, so its absence shows that the tail was dropped.
  EXPECT_FALSE(label.text().contains(QStringLiteral("installation")));
  EXPECT_LE(label.heightForWidth(label.width()), label.height());
  EXPECT_EQ(label.toolTip(), html);
}

}  // namespace
