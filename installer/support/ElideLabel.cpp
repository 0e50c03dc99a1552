#include "ElideLabel.h"

#include <QEvent>
#include <QTextCursor>
#include <QTextDocument>

namespace {

const QChar kEllipsis(0x2026);

}  // namespace

ElideLabel::ElideLabel(QWidget* parent) : QLabel(parent) {}

void ElideLabel::setText(const QString& text) {
  full = text;
  if (isVisible())
    Fit();
  else
    QLabel::setText(full);
}

void ElideLabel::showEvent(QShowEvent* event) {
  QLabel::showEvent(event);
  Fit();
}

void ElideLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  if (isVisible()) Fit();
}

void ElideLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if ((event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) && isVisible()) Fit();
}

bool ElideLabel::ShownFits() const {
  if (wordWrap()) {
    // A layout gives a wrapped label the height its text asks for, up to
    // the maximum; without a maximum the height it has is all there is.
    const int room = maximumHeight() < QWIDGETSIZE_MAX ? maximumHeight() : height();
    return heightForWidth(width()) <= room;
  }
  return sizeHint().width() <= width();
}

QString ElideLabel::CutText(int length, bool rich) const {
  if (!rich) return full.left(length) + kEllipsis;
  QTextDocument doc;
  doc.setDefaultFont(font());
  doc.setHtml(full);
  QTextCursor cursor(&doc);
  cursor.setPosition(length);
  cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
  cursor.removeSelectedText();
  cursor.insertText(QString(kEllipsis));
  return doc.toHtml();
}

void ElideLabel::Fit() {
  QLabel::setText(full);
  if (full.isEmpty() || ShownFits()) {
    if (ownToolTip) setToolTip(QString());
    ownToolTip = false;
    return;
  }
  const bool rich = textFormat() == Qt::RichText || (textFormat() == Qt::AutoText && Qt::mightBeRichText(full));
  QString plain = full;
  if (rich) {
    QTextDocument doc;
    doc.setHtml(full);
    plain = doc.toPlainText();
  }
  // The longest start that fits with the ellipsis; "…" alone when none does.
  int lo = 0, hi = plain.size();
  while (hi - lo > 1) {
    const int mid = (lo + hi) / 2;
    QLabel::setText(CutText(mid, rich));
    if (ShownFits())
      lo = mid;
    else
      hi = mid;
  }
  // End at a word when one ends close before the cut; never on a space.
  int cut = lo;
  const bool atWordEnd = lo < plain.size() && plain.at(lo).isSpace();
  for (int i = lo; !atWordEnd && i > 0 && lo - i < 16; --i)
    if (plain.at(i - 1).isSpace()) {
      cut = i;
      break;
    }
  while (cut > 0 && plain.at(cut - 1).isSpace()) --cut;
  QLabel::setText(CutText(cut, rich));
  setToolTip(full);
  ownToolTip = true;
}
