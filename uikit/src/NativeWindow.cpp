/*
 * Keeps a style bit mask and a frame-change counter as dynamic properties on the QWindow itself,
 * so both last as long as the window does.
 */
#include "UiKit/NativeWindow.h"

#include "UiKit/NativeTypes.h"

#include <QVariant>
#include <QWindow>

#include <cmath>

namespace UiKit::NativeWindow {
namespace {

constexpr const char* kStyle = "_uikit_native_style";
constexpr const char* kFrameChanges = "_uikit_frame_changes";

}  // namespace

unsigned long initialStyle() {
  using namespace UiKit::Native;
  return WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_THICKFRAME;
}

unsigned long style(const QWindow* window) {
  if (!window) return 0;
  const QVariant v = window->property(kStyle);
  // An invalid variant means no style was stored, which differs from a stored 0.
  return v.isValid() ? static_cast<unsigned long>(v.toULongLong()) : initialStyle();
}

void setStyle(QWindow* window, unsigned long style) {
  if (window) window->setProperty(kStyle, QVariant::fromValue<qulonglong>(style));
}

void requestFrameChange(QWindow* window) {
  if (window) window->setProperty(kFrameChanges, frameChangeCount(window) + 1);
}

int frameChangeCount(const QWindow* window) {
  return window ? window->property(kFrameChanges).toInt() : 0;
}

int dpi(const QWindow* window) {
  if (!window) return 96;
  // A ratio of 1.25 gives 120; a null window counts as unscaled, 96.
  return static_cast<int>(std::lround(96.0 * window->devicePixelRatio()));
}

}  // namespace UiKit::NativeWindow
