// The screen size from a real X server (run under Xvfb, 1920x1080, no
// window manager).
#include <gtest/gtest.h>

#include "SystemInfo.h"
#include "nrtest/TempEnv.h"

// Last: Xlib's macros (None, Bool, Status, ...) would break the others.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using corvalo_sdk::GetScreenSizeText;

TEST(FpScreenX11, WorkAreaAndActiveWindowOfTheXServer) {
  nr::test::TempEnv env;
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  // Without a window manager: the whole screen and no active window.
  XDeleteProperty(d, root, XInternAtom(d, "_NET_WORKAREA", False));
  XDeleteProperty(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", False));
  XSync(d, False);
  EXPECT_EQ(GetScreenSizeText(), "1920x1080");

  const long area[4] = {0, 0, 1920, 1040};
  XChangeProperty(d, root, XInternAtom(d, "_NET_WORKAREA", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(area), 4);
  const Window window = XCreateSimpleWindow(d, root, 10, 20, 800, 600, 0, 0, 0);
  const long active = static_cast<long>(window);
  XChangeProperty(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&active), 1);
  XSync(d, False);
  EXPECT_EQ(GetScreenSizeText(), "1920x600");

  // The file, when present, answers instead.
  env.writeFile("platform/system/screen", "workarea 0 0 1280 720\n");
  EXPECT_EQ(GetScreenSizeText(), "1280x720");

  XDestroyWindow(d, window);
  XCloseDisplay(d);
}
