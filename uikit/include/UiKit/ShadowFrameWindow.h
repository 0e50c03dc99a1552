#pragma once
// A translucent tool window that paints a 9-pixel soft shadow round a content
// window, stays exactly 9 pixels outside it and just behind it, follows its
// moves, size changes and visibility, and never takes the focus. Its right
// and bottom shadow bands can resize the content window. GUI thread only.
#include "UiKit/UiKitExport.h"

#include <QPointer>
#include <QWidget>

class QGridLayout;
class QVBoxLayout;

namespace UiKit {

class FrameMouseDriver;

class NR_UIKIT_EXPORT ShadowFrameWindow : public QWidget {
  Q_OBJECT

 public:
  // Width of the shadow round the content window.
  static constexpr int kShadow = 9;

  explicit ShadowFrameWindow(QWidget* parent = nullptr);
  ~ShadowFrameWindow() override;

  // The window the shadow belongs to; null detaches.
  void setContentWidget(QWidget* content);
  QWidget* contentWidget() const { return m_contentWindow; }
  void setResizeable(bool resizeable) { m_resizeable = resizeable; }

  // Fed with every native message of the content window; never consumes it.
  void onContentWidgetNativeEvent(const QByteArray& eventType, void* message, long* result);

  // Resize answer for a screen point: the 4 pixels just outside the
  // content's right and bottom edges; HTNOWHERE elsewhere.
  int resizeHitTest(const QPoint& globalPos) const;

  // Puts the shadow round the content window's current geometry.
  void followContent();
  // Places and shows the shadow, then puts the content back in front of it.
  void showBehindContent();

 protected:
  bool nativeEvent(const QByteArray& eventType, void* message, long* result) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  // A close detaches the shadow from its content window.
  void closeEvent(QCloseEvent* event) override;

 private:
  struct ShadowForm {
    QVBoxLayout* verticalLayout = nullptr;
    QWidget* shadowTexture = nullptr;
    QGridLayout* gridLayout = nullptr;
  };
  void contentFollows();
  void keepBehindContent();

  ShadowForm m_shadowForm;
  QPointer<QWidget> m_contentWindow;
  bool m_resizeable = false;
  bool m_placing = false;
  FrameMouseDriver* m_mouseDriver = nullptr;
};

}  // namespace UiKit
