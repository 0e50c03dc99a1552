#pragma once
// Stands in for the desktop work area (SPI_GETWORKAREA) and the foreground
// window's rectangle: <root>/system/screen when it exists (see README), else
// the X server of $DISPLAY (_NET_WORKAREA or the whole screen, and the
// window of _NET_ACTIVE_WINDOW); without either there is none.
namespace nr::platform::screen {

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

bool workArea(Rect& out);
bool foregroundWindow(Rect& out);

}  // namespace nr::platform::screen
