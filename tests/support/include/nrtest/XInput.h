#pragma once
// Real input on the X server a window test runs on: the pointer moved and
// its buttons and the keyboard's keys pressed through the XTEST extension,
// as a person's devices give them, and the close message a window manager
// sends. Each call waits until the server has taken the input; Qt reads it
// from its own connection afterwards: handled() waits until it has.
#include <QPoint>
#include <QString>

namespace nr::test::x11 {

// Whether $DISPLAY is an X server with XTEST; why not in `why`.
bool available(QString* why = nullptr);
void movePointer(const QPoint& global);
// Left button (1) pressed and released at `global`, after a move there.
void click(const QPoint& global, int button = 1);
// One key by its keysym name ("Escape", "Return", "F4"), pressed and
// released, with Alt held when `alt`.
void pressKey(const char* keysymName, bool alt = false);
// WM_DELETE_WINDOW to the top-level window `window` (its X id), as a
// window manager sends it for the title bar's close button.
void askToClose(unsigned long window);

// Waits until this application has read and handled every input given
// above: a marker sent to `window` (one of its own windows, by its X id)
// behind them has reached the application's native event filter, the
// events read before it have been delivered, and the posted ones sent.
// The server sends a client its events in order, so nothing given before
// is still on its way. False only when the marker does not come within
// `timeoutMs` (a guard against a hang).
bool handled(unsigned long window, int timeoutMs = 30000);

}  // namespace nr::test::x11
