#pragma once
// A minimal window on the frame template, as the toolkit's windows use it.
#include "UiKit/NativeTypes.h"
#include "UiKit/Titlebarless.h"

#include <QWidget>

class FramelessTestWindow : public QWidget, public UiKit::Titlebarless<FramelessTestWindow> {
 public:
  explicit FramelessTestWindow(Qt::WindowFlags flags = {}) : QWidget(nullptr, flags), Titlebarless(this) {}

  // Sends one window message through the frame, as the window's own
  // nativeEvent override would.
  bool sendMessage(unsigned int message, std::uintptr_t wParam, std::intptr_t lParam, long* result,
                   void* hwnd = reinterpret_cast<void*>(0x1)) {
    UiKit::Native::MSG msg;
    msg.hwnd = hwnd;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    return Titlebarless::nativeEvent(UiKit::Native::kWindowsMessageType, &msg, result);
  }

  int nativeEvents = 0;

 protected:
  bool nativeEvent(const QByteArray& eventType, void* message, long* result) override {
    ++nativeEvents;
    if (Titlebarless::nativeEvent(eventType, message, result)) return true;
    return QWidget::nativeEvent(eventType, message, result);
  }
};
