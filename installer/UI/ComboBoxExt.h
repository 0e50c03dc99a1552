#pragma once
// The install page's language box: paints its current text elided at 100 px,
// shows its own tool-tip window for two long language names that do not fit,
// opens its popup 8 px lower and remembers the last selected index.
#include <QComboBox>

class CustomToolTip;

class ComboBoxExt : public QComboBox {
  Q_OBJECT

 public:
  static const QString kRussianName;
  static const QString kIndonesianName;

  explicit ComboBoxExt(QWidget* parent = nullptr);
  ~ComboBoxExt() override;

  int lastSelectedIndex() const { return lastIndex; }
  CustomToolTip* russianToolTip() const { return ruToolTip; }
  CustomToolTip* indonesianToolTip() const { return idToolTip; }
  // The current text as the box paints it.
  QString elidedText() const;

 public slots:
  void setLastSelectedIndex(int index);

 protected:
  bool event(QEvent* event) override;
  // Keeps the list window from painting its own square panel.
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 public:
  void showPopup() override;

 private:
  void ShowToolTip(CustomToolTip* tip);

  int lastIndex = -1;
  CustomToolTip* ruToolTip = nullptr;
  CustomToolTip* idToolTip = nullptr;
};
