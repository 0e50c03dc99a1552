/*
 * Sends mouse, keyboard and close requests to an X server, so that tests can drive real windows
 * from outside Qt. One Api object opens the X libraries at run time and holds a connection of its
 * own, apart from the application's. Without a display the input functions do nothing, so a test
 * has to ask available() first. They return once the server has processed the request, which does
 * not mean that the application has seen it; handled() waits for that with a marker message sent
 * after the input.
 */
#include "nrtest/XInput.h"

#include "nrtest/EventLoop.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <dlfcn.h>

#include <cstdint>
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
      // A null display is the one sign of "no input possible" that available() and the input
      // functions look at.
      display = nullptr;
    }
  }
  template <class F>
  static void bind(F& f, void* lib, const char* name) {
    f = reinterpret_cast<F>(dlsym(lib, name));
  }
  // XSync flushes the requests and waits until the server has processed them; a mere flush would
  // not wait.
  void done() const { sync(display, False); }
  // A 32-bit ClientMessage of `type` to `window`, sent with no mask: it goes
  // to the client that made the window; waits until the server has it.
  void sendClientMessage(unsigned long window, Atom type, long first, long second = 0) {
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    // Xlib takes the items of a format 32 message as longs, also where a long has 64 bits, hence
    // data.l.
    event.xclient.data.l[0] = first;
    event.xclient.data.l[1] = second;
    sendEvent(display, window, False, NoEventMask, &event);
    done();
  }
};

Api& api() {
  // Built on the first call and kept until exit, so a failed load or connection is not tried again
  // and its reason stays in `why`.
  static Api a;
  return a;
}

// Watches the application's own connection for the marker `serial`; takes
// every marker, a late one of an earlier wait too.
class MarkerFilter : public QAbstractNativeEventFilter {
 public:
  MarkerFilter(std::uint32_t atom, std::uint32_t serial) : atom_(atom), serial_(serial) {}
  bool nativeEventFilter(const QByteArray& type, void* message, long*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The server sets the top bit of response_type on events made with XSendEvent, as the marker
    // is. Without the mask the type would read 161 (33 + 128) and not match XCB_CLIENT_MESSAGE,
    // 33.
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    const auto* m = static_cast<const xcb_client_message_event_t*>(message);
    if (m->type != atom_) return false;
    if (m->format == 32 && m->data.data32[0] == serial_) seen = true;
    return true;
  }
  bool seen = false;

 private:
  std::uint32_t atom_, serial_;
};

}  // namespace

bool available(QString* why) {
  // The text comes out empty when input can be sent.
  if (why) *why = api().why;
  return api().display != nullptr;
}

void movePointer(const QPoint& global) {
  Api& a = api();
  if (!a.display) return;
  // Screen -1 means the one the pointer is on now, and delay 0 means at once.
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
  // Alt goes down before the key and up after it, so that the application sees the key with the
  // modifier held, and no later key inherits it.
  if (alt) a.fakeKey(a.display, altCode, True, 0);
  a.fakeKey(a.display, code, True, 0);
  a.fakeKey(a.display, code, False, 0);
  if (alt) a.fakeKey(a.display, altCode, False, 0);
  a.done();
}

void askToClose(unsigned long window) {
  Api& a = api();
  if (!a.display) return;
  // This is the message a window manager sends for its close button: the window is asked, not
  // destroyed, and the application may refuse.
  a.sendClientMessage(window, a.internAtom(a.display, "WM_PROTOCOLS", False),
                      long(a.internAtom(a.display, "WM_DELETE_WINDOW", False)), CurrentTime);
}

bool handled(unsigned long window, int timeoutMs) {
  Api& a = api();
  QCoreApplication* app = QCoreApplication::instance();
  if (!a.display || !app) return false;
  static std::uint32_t serial = 0;
  const Atom atom = a.internAtom(a.display, "NR_TEST_INPUT_HANDLED", False);
  // Each wait has its own number. If wait 1 times out and its marker arrives during wait 2, the
  // filter swallows it without setting `seen`, because 1 is not 2.
  MarkerFilter filter(std::uint32_t(atom), ++serial);
  app->installNativeEventFilter(&filter);
  // The marker leaves on the same connection as the input before it, so the server processes it
  // after that input.
  a.sendClientMessage(window, atom, long(serial));
  // The dispatcher hands the window system events it read on before it
  // returns; what they posted is sent after.
  const bool came = waitUntil([&] { return filter.seen; }, timeoutMs);
  app->removeNativeEventFilter(&filter);
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents();
  return came;
}

}  // namespace nr::test::x11
