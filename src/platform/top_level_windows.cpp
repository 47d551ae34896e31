#include "platform/top_level_windows.h"

#include <deque>
#include <memory>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// For the per-display error hook (XESetError); last, as it defines a few macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace tavrin::platform {
namespace {

// Xlib reports protocol errors (a window gone between two requests) through one
// process-wide handler, which by default ends the process and which a toolkit in the
// same process may swap at any time. Our display gets an error hook of its own instead:
// Xlib offers every error of a display to that display's extension hooks before the
// process-wide handler, so a hook that claims them keeps them away from it. The display
// is used by one thread only, the one searching.
thread_local bool search_error = false;

int claim_error(Display*, xError*, XExtCodes*, int* result) {
  search_error = true;
  *result = 0;
  return 1;  // handled: not passed on to the process-wide handler
}

struct DisplayClose {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

std::unique_ptr<Display, DisplayClose> open_display() {
  std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
  if (!display) return display;
  XExtCodes* codes = XAddExtension(display.get());
  if (codes == nullptr) return nullptr;
  XESetError(display.get(), codes->extension, claim_error);
  search_error = false;
  return display;
}

struct XFreeDeleter {
  void operator()(void* data) const {
    if (data != nullptr) XFree(data);
  }
};

struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  std::unique_ptr<unsigned char, XFreeDeleter> data;
};

// Up to `length` 32-bit units of a window property; type None when it is not there.
Property read_property(Display* display, Window window, Atom property, long length, Atom type) {
  Property read;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, window, property, 0, length, False, type, &read.type,
                                        &read.format, &read.count, &after, &data);
  read.data.reset(data);
  if (status != Success) read.type = None;
  return read;
}

bool has_property(Display* display, Window window, Atom property) {
  return read_property(display, window, property, 0, AnyPropertyType).type != None;
}

std::vector<Window> children_of(Display* display, Window window) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return {};
  std::unique_ptr<Window, XFreeDeleter> owned(children);
  return std::vector<Window>(children, children + count);
}

// The client window of a root child: the child itself when it carries WM_STATE or no
// descendant does (never-managed and override-redirect windows), else the first
// descendant with WM_STATE, breadth first, as a window manager's frame holds its client.
Window client_of(Display* display, Window top, Atom wm_state) {
  if (has_property(display, top, wm_state)) return top;
  std::deque<Window> pending;
  for (Window child : children_of(display, top)) pending.push_back(child);
  // Frames are shallow; a bound keeps a hostile tree from making the search long.
  for (int visited = 0; !pending.empty() && visited < 256; ++visited) {
    const Window window = pending.front();
    pending.pop_front();
    if (has_property(display, window, wm_state)) return window;
    for (Window child : children_of(display, window)) pending.push_back(child);
  }
  return top;
}

}  // namespace

std::uint32_t TopLevelWindow::process_id() const {
  auto* display = static_cast<Display*>(display_);
  const Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  const Property pid = read_property(display, window_, net_wm_pid, 1, XA_CARDINAL);
  if (pid.type != XA_CARDINAL || pid.format != 32 || pid.count != 1 || !pid.data) return 0;
  // Xlib hands 32-bit properties over as longs.
  return static_cast<std::uint32_t>(*reinterpret_cast<const unsigned long*>(pid.data.get()));
}

bool TopLevelWindow::post_close_request() const {
  auto* display = static_cast<Display*>(display_);
  const Atom wm_protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom wm_delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);

  // A window that does not list WM_DELETE_WINDOW ignores the request.
  Atom* protocols = nullptr;
  int count = 0;
  bool takes_close = false;
  if (XGetWMProtocols(display, window_, &protocols, &count) != 0) {
    for (int i = 0; i < count; ++i) takes_close = takes_close || protocols[i] == wm_delete_window;
    XFree(protocols);
  }
  if (!takes_close) return false;

  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window_;
  event.xclient.message_type = wm_protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(wm_delete_window);
  event.xclient.data.l[1] = CurrentTime;
  search_error = false;
  const Status sent = XSendEvent(display, window_, False, NoEventMask, &event);
  // The round trip only confirms delivery to the server (a window gone meanwhile fails
  // here); it never waits for the window's owner.
  XSync(display, False);
  return sent != 0 && !search_error;
}

bool enum_top_level_windows(const std::function<bool(const TopLevelWindow&)>& visit) {
  auto display = open_display();
  if (!display) return false;
  const Atom wm_state = XInternAtom(display.get(), "WM_STATE", False);
  for (int screen = 0; screen < ScreenCount(display.get()); ++screen) {
    for (Window top : children_of(display.get(), RootWindow(display.get(), screen))) {
      const TopLevelWindow window(display.get(), client_of(display.get(), top, wm_state));
      if (!visit(window)) return true;
    }
  }
  return true;
}

}  // namespace tavrin::platform
