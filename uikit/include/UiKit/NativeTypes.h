#pragma once
// Layout-compatible forms of the few native window types and constants the
// toolkit's frame code works with. Messages of this kind reach a window's
// nativeEvent under the event type kWindowsMessageType; on Linux only tests
// and the toolkit itself send them.
#include <cstdint>

namespace UiKit {

// A rectangle given by its edges (right and bottom exclusive).
struct RECT {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

inline bool operator==(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
inline bool operator!=(const RECT& a, const RECT& b) { return !(a == b); }

namespace Native {

constexpr const char* kWindowsMessageType = "windows_generic_MSG";

struct MSG {
  void* hwnd = nullptr;
  unsigned int message = 0;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
};

struct NCCALCSIZE_PARAMS {
  RECT rgrc[3];
  void* lppos = nullptr;
};

// Place of a window as WM_WINDOWPOSCHANGING and WM_WINDOWPOSCHANGED carry it.
struct WINDOWPOS {
  void* hwnd = nullptr;
  void* hwndInsertAfter = nullptr;
  int x = 0;
  int y = 0;
  int cx = 0;
  int cy = 0;
  unsigned int flags = 0;
};

// SetWindowPos flags.
constexpr unsigned int SWP_NOSIZE = 0x0001;
constexpr unsigned int SWP_NOMOVE = 0x0002;
constexpr unsigned int SWP_NOZORDER = 0x0004;
constexpr unsigned int SWP_NOACTIVATE = 0x0010;
constexpr unsigned int SWP_NOSENDCHANGING = 0x0400;
constexpr unsigned int SWP_ASYNCWINDOWPOS = 0x4000;

// Messages.
constexpr unsigned int WM_SIZE = 0x0005;
constexpr unsigned int WM_SHOWWINDOW = 0x0018;
constexpr unsigned int WM_WINDOWPOSCHANGING = 0x0046;
constexpr unsigned int WM_WINDOWPOSCHANGED = 0x0047;
constexpr unsigned int WM_NCCALCSIZE = 0x0083;
constexpr unsigned int WM_NCHITTEST = 0x0084;
constexpr unsigned int WM_NCPAINT = 0x0085;
constexpr unsigned int WM_NCLBUTTONDBLCLK = 0x00A3;

// WM_SIZE kinds.
constexpr unsigned int SIZE_RESTORED = 0;
constexpr unsigned int SIZE_MINIMIZED = 1;
constexpr unsigned int SIZE_MAXIMIZED = 2;

// Window style bits.
constexpr unsigned long WS_POPUP = 0x80000000ul;
constexpr unsigned long WS_CLIPSIBLINGS = 0x04000000ul;
constexpr unsigned long WS_CLIPCHILDREN = 0x02000000ul;
constexpr unsigned long WS_CAPTION = 0x00C00000ul;
constexpr unsigned long WS_BORDER = 0x00800000ul;
constexpr unsigned long WS_DLGFRAME = 0x00400000ul;
constexpr unsigned long WS_SYSMENU = 0x00080000ul;
constexpr unsigned long WS_THICKFRAME = 0x00040000ul;
constexpr unsigned long WS_MINIMIZEBOX = 0x00020000ul;
constexpr unsigned long WS_MAXIMIZEBOX = 0x00010000ul;

// Hit-test answers.
enum HitTest : int {
  HTNOWHERE = 0,
  HTCLIENT = 1,
  HTCAPTION = 2,
  HTLEFT = 10,
  HTRIGHT = 11,
  HTTOP = 12,
  HTTOPLEFT = 13,
  HTTOPRIGHT = 14,
  HTBOTTOM = 15,
  HTBOTTOMLEFT = 16,
  HTBOTTOMRIGHT = 17,
};

}  // namespace Native
}  // namespace UiKit
