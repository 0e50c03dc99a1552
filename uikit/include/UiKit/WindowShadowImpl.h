#pragma once
// Gives a widget a shadow companion window (ShadowFrameWindow): made with
// the widget, placed round it at every show, fed its native messages and
// closed with it. A shadow that went away on its own (closed by the window
// manager, by closeAllWindows or by itself) is made anew at the next show.
#include "UiKit/ShadowFrameWindow.h"
#include "UiKit/UiKitExport.h"

#include <QPointer>
#include <QWidget>

namespace UiKit {

template <class Base>
class WindowShadowImpl : public Base {
 public:
  explicit WindowShadowImpl(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
  ~WindowShadowImpl() override;

  void setShadowResizeable(bool resizeable);
  // The live shadow; null once it has been closed, until the next show.
  ShadowFrameWindow* shadowWindow() const;

  void showEvent(QShowEvent* event) override;
  bool nativeEvent(const QByteArray& eventType, void* message, long* result) override;

 private:
  void makeShadow();

  QPointer<ShadowFrameWindow> m_shadow;
  bool m_shadowResizeable = false;
};

extern template class NR_UIKIT_EXPORT WindowShadowImpl<QWidget>;

}  // namespace UiKit
