#pragma once
// Whether a label shows its whole text, and the fonts to look with: every
// installed family and a wide one.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QLabel>

#include <string>
#include <vector>

namespace settingstest {

// The application font, the installed families and a wide serif.
inline std::vector<QFont> textFitFonts() {
  std::vector<QFont> fonts{QApplication::font()};
  for (const char* family : {"DejaVu Sans", "DejaVu Serif", "WenQuanYi Micro Hei"}) fonts.emplace_back(family);
  QFont wide(QStringLiteral("DejaVu Serif"));
  wide.setLetterSpacing(QFont::PercentageSpacing, 130);
  fonts.push_back(wide);
  return fonts;
}

// Whether the label shows all of its text inside its window: a word-wrapped
// one is as high as its text needs at its width; a single line is as high
// and as wide as its line, or is elided with the whole text as its tool tip.
inline ::testing::AssertionResult showsWhole(QLabel* label, const QString& text) {
  const std::string name = label->objectName().toStdString();
  const QRect inWindow(label->mapTo(label->window(), QPoint(0, 0)), label->size());
  if (!label->window()->rect().contains(inWindow))
    return ::testing::AssertionFailure() << name << " lies outside its window";
  if (label->wordWrap()) {
    const int need = label->heightForWidth(label->width());
    if (label->height() < need)
      return ::testing::AssertionFailure() << name << " needs " << need << " px and has " << label->height()
                                           << " at width " << label->width();
    if (label->text() != text) return ::testing::AssertionFailure() << name << " reads " << label->text().toStdString();
    return ::testing::AssertionSuccess();
  }
  const QFontMetrics metrics(label->font());
  const QRect room = label->contentsRect();
  if (room.height() < metrics.height())
    return ::testing::AssertionFailure() << name << " needs " << metrics.height() << " px high and has "
                                         << room.height();
  if (label->text() == text) {
    if (room.width() < metrics.horizontalAdvance(text))
      return ::testing::AssertionFailure() << name << " needs " << metrics.horizontalAdvance(text)
                                           << " px wide and has " << room.width();
    return ::testing::AssertionSuccess();
  }
  if (label->toolTip() != text || metrics.horizontalAdvance(label->text()) > room.width())
    return ::testing::AssertionFailure() << name << " reads " << label->text().toStdString() << " with tip "
                                         << label->toolTip().toStdString();
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult showsWhole(QLabel* label) { return showsWhole(label, label->text()); }

}  // namespace settingstest
