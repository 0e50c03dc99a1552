#include "nrtest/XInput.h"

#include <X11/Xlib.h>

#include <dlfcn.h>

#include <cstring>

namespace nr::test::x11 {
namespace {

// libX11 and libXtst, loaded when first needed so that no test links them.
struct Api {
  Display* (*openDisplay)(const char*) = nullptr;
  int (*sync)(Display*, int) = nullptr;
  int (*flush)(Display*) = nullptr;
  KeySym (*stringToKeysym)(const char*) = nullptr;
  KeyCode (*keysymToKeycode)(Display*, KeySym) = nullptr;
  Atom (*internAtom)(Display*, const char*, int) = nullptr;
  int (*sendEvent)(Display*, Window, int, long, XEvent*) = nullptr;
  int (*queryExtension)(Display*, int*, int*, int*, int*) = nullptr;
  int (*fakeMotion)(Display*, int, int, int, unsigned long) = nullptr;
  int (*fakeButton)(Display*, unsigned, int, unsigned long) = nullptr;
  int (*fakeKey)(Display*, unsigned, int, unsigned long) = nullptr;
  Display* display = nullptr;
  QString why;

  Api() {
    void* x = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    void* t = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!x || !t) {
      why = QStringLiteral("libX11.so.6 or libXtst.so.6 cannot be loaded");
      return;
    }
    bind(openDisplay, x, "XOpenDisplay");
    bind(sync, x, "XSync");
    bind(flush, x, "XFlush");
    bind(stringToKeysym, x, "XStringToKeysym");
    bind(keysymToKeycode, x, "XKeysymToKeycode");
    bind(internAtom, x, "XInternAtom");
    bind(sendEvent, x, "XSendEvent");
    bind(queryExtension, t, "XTestQueryExtension");
    bind(fakeMotion, t, "XTestFakeMotionEvent");
    bind(fakeButton, t, "XTestFakeButtonEvent");
    bind(fakeKey, t, "XTestFakeKeyEvent");
    if (!openDisplay || !sync || !queryExtension || !fakeMotion || !fakeButton || !fakeKey || !sendEvent) {
      why = QStringLiteral("an Xlib or XTEST function is missing");
      return;
    }
    display = openDisplay(nullptr);
    if (!display) {
      why = QStringLiteral("no X server at $DISPLAY");
      return;
    }
    int a, b, c, d;
    if (!queryExtension(display, &a, &b, &c, &d)) {
      why = QStringLiteral("the X server has no XTEST extension");
      display = nullptr;
    }
  }
  template <class F>
  static void bind(F& f, void* lib, const char* name) {
    f = reinterpret_cast<F>(dlsym(lib, name));
  }
  void done() const { sync(display, False); }
};

Api& api() {
  static Api a;
  return a;
}

}  // namespace

bool available(QString* why) {
  if (why) *why = api().why;
  return api().display != nullptr;
}

void movePointer(const QPoint& global) {
  Api& a = api();
  if (!a.display) return;
  a.fakeMotion(a.display, -1, global.x(), global.y(), 0);
  a.done();
}

void click(const QPoint& global, int button) {
  Api& a = api();
  if (!a.display) return;
  a.fakeMotion(a.display, -1, global.x(), global.y(), 0);
  a.fakeButton(a.display, unsigned(button), True, 0);
  a.fakeButton(a.display, unsigned(button), False, 0);
  a.done();
}

void pressKey(const char* keysymName, bool alt) {
  Api& a = api();
  if (!a.display) return;
  const KeyCode code = a.keysymToKeycode(a.display, a.stringToKeysym(keysymName));
  const KeyCode altCode = a.keysymToKeycode(a.display, a.stringToKeysym("Alt_L"));
  if (alt) a.fakeKey(a.display, altCode, True, 0);
  a.fakeKey(a.display, code, True, 0);
  a.fakeKey(a.display, code, False, 0);
  if (alt) a.fakeKey(a.display, altCode, False, 0);
  a.done();
}

void askToClose(unsigned long window) {
  Api& a = api();
  if (!a.display) return;
  XEvent event;
  std::memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = a.internAtom(a.display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = long(a.internAtom(a.display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  a.sendEvent(a.display, window, False, NoEventMask, &event);
  a.done();
}

}  // namespace nr::test::x11
