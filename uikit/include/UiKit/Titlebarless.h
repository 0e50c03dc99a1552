#pragma once
// Frame base of the toolkit's top-level windows: a window class derives from
// its Qt base and from Titlebarless<itself>, in that order, and passes itself
// to this constructor. The window draws its own title bar in the client area;
// its nativeEvent override calls Titlebarless::nativeEvent first and stops
// when it returns true.
//
// Native messages come in two kinds: the platform's own (on Linux, xcb
// events), which only start the frame's native side at the first one, and
// window messages (Native::MSG under Native::kWindowsMessageType), of which
// WM_NCCALCSIZE is answered with the frameless client rectangle. On Linux the
// window is frameless to the window manager and the style word lives in the
// NativeWindow stand-in.
#include "UiKit/Frame.h"
#include "UiKit/NativeTypes.h"
#include "UiKit/NativeWindow.h"

#include <QByteArray>
#include <QObject>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace UiKit {

template <class WindowClass>
class Titlebarless {
 public:
  // host is the window object that derives from this template; its window
  // flags are replaced by a frameless Qt::Window.
  explicit Titlebarless(QWidget* host) : m_hostWindow(host) {
    m_hostWindow->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::FramelessWindowHint);
  }

  Titlebarless(const Titlebarless&) = delete;
  Titlebarless& operator=(const Titlebarless&) = default;
  Titlebarless& operator=(Titlebarless&&) = default;

  bool canMaximize() const { return m_canMaximize; }
  bool canMinimize() const { return m_canMinimize; }
  bool canResize() const { return m_canResize; }
  // The flags reach the native style at the first native message only.
  void setCanMaximize(bool on) { m_canMaximize = on; }
  void setCanMinimize(bool on) { m_canMinimize = on; }
  void setCanResize(bool on) { m_canResize = on; }

 protected:
  ~Titlebarless() = default;

  bool nativeEvent(const QByteArray& eventType, void* message, long* result) {
    QWindow* handle = m_hostWindow->window()->windowHandle();
    if (!m_initialised) {
      if (handle) {
        QObject::connect(
            handle, &QWindow::screenChanged, handle,
            [this, handle](QScreen* screen) {
              if (screen == m_lastScreen) return;
              NativeWindow::requestFrameChange(handle);
              m_lastScreen = screen;
            },
            Qt::DirectConnection);
      }
      winUpdateWindowStyle(handle);
      m_initialised = true;
    }

    if (eventType != Native::kWindowsMessageType || !message) return false;
    const auto* msg = static_cast<const Native::MSG*>(message);
    if (msg->message != Native::WM_NCCALCSIZE || !msg->hwnd || !msg->wParam || !msg->lParam) return false;

    RECT border;
    winCalculateWindowBorder(handle, &border, Native::WS_POPUP | Native::WS_BORDER);
    auto* params = reinterpret_cast<Native::NCCALCSIZE_PARAMS*>(msg->lParam);
    Frame::insetClientRect(params->rgrc[0], border);
    if (result) *result = 0;
    return true;
  }

 private:
  void winCalculateWindowBorder(QWindow* window, RECT* rect, unsigned long style) {
    if (!window || !rect) return;
    *rect = Frame::windowBorder(*rect, style, NativeWindow::dpi(window), isSystemVersionBelowWindows10());
  }

  unsigned long winUpdateWindowStyle(QWindow* window) {
    if (!window) return 0;
    const unsigned long style =
        Frame::styleWithFrameFlags(NativeWindow::style(window), m_canMaximize, m_canMinimize, m_canResize);
    NativeWindow::setStyle(window, style);
    return style;
  }

  bool isSystemVersionBelowWindows10() { return Frame::isSystemVersionBelowWindows10(); }

  QWidget* m_hostWindow;
  bool m_initialised = false;
  bool m_canMaximize = true;
  bool m_canMinimize = true;
  bool m_canResize = true;
  QScreen* m_lastScreen = nullptr;
};

}  // namespace UiKit
