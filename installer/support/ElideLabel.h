#pragma once
// A label that never cuts its text: it shows the whole text when that fits,
// else the part that fits ended with "…" and the whole text as its tool tip.
// A word-wrapped label keeps the lines its height holds (its maximum height
// when it has one, so a layout may still grow it), any other label one line
// of its width. Rich text keeps its markup up to the cut, so links stay
// links. It measures as QLabel lays out, with the font the style sheet gave.
#include <QLabel>

class ElideLabel : public QLabel {
  Q_OBJECT
  // Forms set "text": it is the whole text.
  Q_PROPERTY(QString text READ fullText WRITE setText)

 public:
  explicit ElideLabel(QWidget* parent = nullptr);

  // Keeps text whole and shows what fits (hides QLabel::setText).
  void setText(const QString& text);
  // The whole text; text() is what is shown.
  QString fullText() const { return full; }
  bool isElided() const { return QLabel::text() != full; }

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void Fit();
  bool ShownFits() const;
  // The text shown when the whole text is cut after `length` characters.
  QString CutText(int length, bool rich) const;

  QString full;
  bool ownToolTip = false;
};
