#pragma once
// A frameless, shadowed top-level window with a one-pixel frame that carries
// a web view (or any widget) as its central widget and tells derived classes
// when it is restored, minimised or maximised. GUI thread only.
#include "UiKit/UiKitExport.h"
#include "UiKit/WindowShadowImpl.h"

#include <QString>
#include <QWidget>

#include <cstdint>

namespace UiKit {

class NR_UIKIT_EXPORT BaseCefContainerWindow : public WindowShadowImpl<QWidget> {
  Q_OBJECT

 public:
  // Colour of the one-pixel frame.
  static constexpr unsigned kFrameColor = 0x17181a;

  explicit BaseCefContainerWindow(QWidget* parent = nullptr);

  // Loads a .ui file as the central widget; a form that cannot be loaded
  // changes nothing.
  void setupUi(const QString& path);
  // Replaces the central widget (the old one is deleted later); null is
  // ignored.
  void setCentralWdiget(QWidget* widget);
  QWidget* centralWidget() const { return m_centralWidget; }
  void setTaskbarIcon(const QString& path);
  void setTaskbarTitle(const QString& title);

 protected slots:
  // Kind of a size change: 0 restored, 1 minimised, 2 maximised.
  virtual void windowSizeChanged(unsigned int kind) { Q_UNUSED(kind); }

 protected:
  // Shrinks the proposed client rectangle (lParam) by one pixel on every side.
  bool calcFrameBorder(std::uint64_t wParam, std::int64_t lParam, long* result);
  // Paints the one-pixel frame.
  bool drawFrameBorder(void* hwnd, long* result);
  // Resize answer for a screen point: 4-pixel right and bottom bands.
  bool resizebarHitTest(int x, int y, long* result);

  bool nativeEvent(const QByteArray& eventType, void* message, long* result) override;
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QString m_taskbarTitle;
  QString m_taskbarIcon;
  QString m_unused;
  QWidget* m_centralWidget = nullptr;
};

}  // namespace UiKit
