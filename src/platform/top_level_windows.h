#pragma once
// The desktop's top-level windows, and the request that asks one to close.
//
// On X11 a top-level window is a client window: a child of a root window, or the client
// inside a window manager's frame. Hidden (unmapped) windows are included.
#include <cstdint>
#include <functional>

namespace tavrin::platform {

// A window as enum_top_level_windows shows it; valid only inside the visit.
class TopLevelWindow {
 public:
  // The id of the process that owns the window (its _NET_WM_PID); 0 when it names none.
  std::uint32_t process_id() const;
  // Posts a close request (WM_DELETE_WINDOW), without waiting for the window's owner.
  // True when the request was delivered to a window that takes close requests.
  bool post_close_request() const;

 private:
  friend bool enum_top_level_windows(const std::function<bool(const TopLevelWindow&)>& visit);
  TopLevelWindow(void* display, unsigned long window) : display_(display), window_(window) {}
  void* display_;
  unsigned long window_;
};

// Calls `visit` for every top-level window of every screen, in stacking order, until
// `visit` returns false. With no display to talk to (DISPLAY unset or unreachable) there
// is no window: nothing is called and the result is false; otherwise true.
bool enum_top_level_windows(const std::function<bool(const TopLevelWindow&)>& visit);

}  // namespace tavrin::platform
