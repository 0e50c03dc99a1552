#pragma once
// Stands in for the desktop work area (SPI_GETWORKAREA) and the foreground
// window's rectangle. <root>/system/screen holds the answers for tests and
// machines without a display (see README); without the file, and without an
// X display, there is no work area and no foreground window.
namespace nr::platform::screen {

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

bool workArea(Rect& out);
bool foregroundWindow(Rect& out);

}  // namespace nr::platform::screen
