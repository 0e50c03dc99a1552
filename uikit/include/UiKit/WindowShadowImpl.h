#pragma once
// Gives a widget a shadow companion window (ShadowFrameWindow): made with
// the widget, placed round it at every show, fed its native messages and
// closed with it.
#include "UiKit/ShadowFrameWindow.h"
#include "UiKit/UiKitExport.h"

#include <QWidget>

namespace UiKit {

template <class Base>
class WindowShadowImpl : public Base {
 public:
  explicit WindowShadowImpl(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
  ~WindowShadowImpl() override;

  void setShadowResizeable(bool resizeable);
  ShadowFrameWindow* shadowWindow() const { return m_shadow; }

  void showEvent(QShowEvent* event) override;
  bool nativeEvent(const QByteArray& eventType, void* message, long* result) override;

 private:
  ShadowFrameWindow* m_shadow = nullptr;
};

extern template class NR_UIKIT_EXPORT WindowShadowImpl<QWidget>;

}  // namespace UiKit
