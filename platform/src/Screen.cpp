/*
 * Finds the desktop's work area and the rectangle of the foreground window. Each entry point first
 * asks readRect for its line in <root>/system/screen and turns to fromX only when that file cannot
 * be opened, so the file overrides the display. fromX opens a connection for the one question and
 * closes it before it returns; the table of libX11 functions is all that stays between calls. The
 * caller's rectangle is written only on success.
 */
#include "nrplatform/Screen.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "nrplatform/Paths.h"

namespace nr::platform::screen {
namespace {

// A line "<key> <left> <top> <right> <bottom>" of <root>/system/screen;
// `present` tells whether the file exists at all.
bool readRect(const std::string& key, Rect& out, bool& present) {
  std::ifstream in(root() + "/system/screen");
  present = static_cast<bool>(in);
  std::string line;
  while (in && std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    Rect r;
    if (!(fields >> name) || name != key) continue;
    // The first line with the key decides: "workarea 0 0 1920" lacks a number, so the answer is
    // false even if a good line follows.
    if (!(fields >> r.left >> r.top >> r.right >> r.bottom)) return false;
    out = r;
    return true;
  }
  return false;
}

// libX11, loaded when first needed, so that nothing links it.
struct X11 {
  decltype(&XOpenDisplay) openDisplay = nullptr;
  decltype(&XCloseDisplay) closeDisplay = nullptr;
  decltype(&XInternAtom) internAtom = nullptr;
  decltype(&XGetWindowProperty) getWindowProperty = nullptr;
  decltype(&XGetWindowAttributes) getWindowAttributes = nullptr;
  decltype(&XFree) free = nullptr;
  decltype(&XDefaultScreen) defaultScreen = nullptr;
  decltype(&XDisplayWidth) displayWidth = nullptr;
  decltype(&XDisplayHeight) displayHeight = nullptr;
  decltype(&XDefaultRootWindow) defaultRootWindow = nullptr;
  bool ok = false;

  // Filled once, on the first call, by a static whose initialisation is thread-safe; a failed load
  // is kept too and not tried again. The library is never closed here, so the pointers stay usable
  // after the call.
  static const X11& get() {
    static const X11 x = [] {
      X11 x;
      void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
      if (!lib) return x;
      auto sym = [lib](auto& f, const char* name) { f = reinterpret_cast<std::decay_t<decltype(f)>>(dlsym(lib, name)); };
      sym(x.openDisplay, "XOpenDisplay");
      sym(x.closeDisplay, "XCloseDisplay");
      sym(x.internAtom, "XInternAtom");
      sym(x.getWindowProperty, "XGetWindowProperty");
      sym(x.getWindowAttributes, "XGetWindowAttributes");
      sym(x.free, "XFree");
      sym(x.defaultScreen, "XDefaultScreen");
      sym(x.displayWidth, "XDisplayWidth");
      sym(x.displayHeight, "XDisplayHeight");
      sym(x.defaultRootWindow, "XDefaultRootWindow");
      x.ok = x.openDisplay && x.closeDisplay && x.internAtom && x.getWindowProperty && x.getWindowAttributes &&
             x.free && x.defaultScreen && x.displayWidth && x.displayHeight && x.defaultRootWindow;
      return x;
    }();
    return x;
  }
};

// Up to `count` 32-bit items of a root window property.
bool rootProperty(const X11& x, Display* d, const char* name, Atom type, long* out, int count) {
  // True asks for an existing atom only; None then means that no client has named this property,
  // so there is nothing to read.
  Atom atom = x.internAtom(d, name, True);
  if (atom == None) return false;
  Atom actualType = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (x.getWindowProperty(d, x.defaultRootWindow(d), atom, 0, count, False, type, &actualType, &format, &items,
                          &after, &data) != Success ||
      !data) {
    return false;
  }
  const bool ok = actualType == type && format == 32 && items >= static_cast<unsigned long>(count);
  if (ok) {
    // Xlib hands out format 32 items as C longs, 8 bytes each on 64-bit Linux, so reading them as
    // 32-bit integers would give wrong values.
    const long* values = reinterpret_cast<const long*>(data);
    for (int i = 0; i < count; ++i) out[i] = values[i];
  }
  // Xlib allocated the data, so it is freed also when type or count did not match.
  x.free(data);
  return ok;
}

// The rectangle at (left, top) of that size; false when an edge does not
// fit an int (a server's figures are not trusted).
bool rectOf(long long left, long long top, long long width, long long height, Rect& out) {
  // The sums are made in long long so that they cannot wrap as int: left 2147483647 and width 1
  // give 2147483648, which the loop refuses.
  const long long right = left + width, bottom = top + height;
  for (long long v : {left, top, right, bottom})
    if (v < INT_MIN || v > INT_MAX) return false;
  out = {static_cast<int>(left), static_cast<int>(top), static_cast<int>(right), static_cast<int>(bottom)};
  return true;
}

// From the X server of $DISPLAY: the work area of the first desktop
// (_NET_WORKAREA, else the whole screen) or the active window's size.
bool fromX(bool workAreaWanted, Rect& out) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  const X11& x = X11::get();
  if (!x.ok) return false;
  Display* d = x.openDisplay(nullptr);
  if (!d) return false;
  bool found = false;
  if (workAreaWanted) {
    long area[4] = {};
    // Only a missing or unusable property leads to the whole screen; a work area that rectOf
    // refuses leaves found false.
    if (rootProperty(x, d, "_NET_WORKAREA", XA_CARDINAL, area, 4)) {
      found = rectOf(area[0], area[1], area[2], area[3], out);
    } else {
      const int screen = x.defaultScreen(d);
      out = {0, 0, x.displayWidth(d, screen), x.displayHeight(d, screen)};
      found = true;
    }
  } else {
    long window = 0;
    XWindowAttributes attributes{};
    if (rootProperty(x, d, "_NET_ACTIVE_WINDOW", XA_WINDOW, &window, 1) && window != 0 &&
        x.getWindowAttributes(d, static_cast<Window>(window), &attributes)) {
      found = rectOf(attributes.x, attributes.y, attributes.width, attributes.height, out);
    }
  }
  x.closeDisplay(d);
  return found;
}

}  // namespace

bool workArea(Rect& out) {
  bool present = false;
  if (readRect("workarea", out, present)) return true;
  return !present && fromX(true, out);
}

bool foregroundWindow(Rect& out) {
  bool present = false;
  if (readRect("foreground", out, present)) return true;
  return !present && fromX(false, out);
}

}  // namespace nr::platform::screen
