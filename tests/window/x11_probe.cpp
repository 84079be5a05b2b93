#include "x11_probe.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace morvane::testing {

namespace {
Display* dpy(void* p) { return static_cast<Display*>(p); }

// Windows of other tests come and go while this one looks around; a request
// about a window that has just gone must not end the test process (Xlib's
// default handler exits). Such a request simply finds nothing.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }
}  // namespace

bool have_x_display() {
  return X11Probe::open() != nullptr;
}

std::unique_ptr<X11Probe> X11Probe::open() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return nullptr;
  // A busy X server refuses connections for a moment (EAGAIN: its listen
  // queue is full) without a word; try again before giving up.
  Display* display = nullptr;
  for (int attempt = 0; attempt < 100 && display == nullptr; ++attempt) {
    display = XOpenDisplay(nullptr);
    if (display == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (display == nullptr) return nullptr;
  XSetErrorHandler(ignore_x_error);
  // Every top-level window gets storage of its own while this connection
  // lives, so its pixels can be read even where other tests' windows cover it.
  int event_base = 0;
  int error_base = 0;
  if (XCompositeQueryExtension(display, &event_base, &error_base)) {
    XCompositeRedirectSubwindows(display, DefaultRootWindow(display), CompositeRedirectAutomatic);
    XSync(display, False);
  }
  return std::unique_ptr<X11Probe>(new X11Probe(display));
}

X11Probe::~X11Probe() { XCloseDisplay(dpy(display_)); }

void X11Probe::sync() { XSync(dpy(display_), False); }

namespace {
// A property's items: bytes for format 8, longs for format 32 (as Xlib hands
// them out). Empty when the window has no such property of that type.
struct Property {
  std::vector<unsigned char> bytes;
  std::vector<unsigned long> words;
};

Property get_property(Display* d, Window window, const char* name, Atom type, long max_items) {
  const Atom atom = XInternAtom(d, name, False);
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  Property p;
  if (XGetWindowProperty(d, window, atom, 0, max_items, False, type == None ? atom : type, &actual, &format,
                         &count, &after, &data) != Success ||
      data == nullptr) {
    return p;
  }
  if (format == 8) p.bytes.assign(data, data + count);
  if (format == 32) {
    const auto* words = reinterpret_cast<const unsigned long*>(data);
    p.words.assign(words, words + count);
  }
  XFree(data);
  return p;
}
}  // namespace

std::string X11Probe::title(WindowHandle window) {
  Display* d = dpy(display_);
  Property net_name = get_property(d, window, "_NET_WM_NAME", XInternAtom(d, "UTF8_STRING", False), 1024);
  if (!net_name.bytes.empty()) return std::string(net_name.bytes.begin(), net_name.bytes.end());
  std::string result;
  char* name = nullptr;
  if (XFetchName(d, window, &name) != 0 && name != nullptr) {
    result = name;
    XFree(name);
  }
  return result;
}

long X11Probe::pid(WindowHandle window) {
  Property p = get_property(dpy(display_), window, "_NET_WM_PID", XA_CARDINAL, 1);
  return p.words.size() == 1 ? static_cast<long>(p.words[0]) : 0;
}

std::vector<X11Probe::WindowHandle> X11Probe::find_by_title(const std::string& wanted) {
  Display* d = dpy(display_);
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<WindowHandle> found;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) == 0) return found;
  for (unsigned int i = 0; i < count; ++i) {
    if (title(children[i]) == wanted) found.push_back(children[i]);
  }
  if (children != nullptr) XFree(children);
  return found;
}

X11Probe::Size X11Probe::size(WindowHandle window) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(dpy(display_), window, &attributes) == 0) return {};
  return {static_cast<uint32_t>(attributes.width), static_cast<uint32_t>(attributes.height)};
}

bool X11Probe::fixed_size(WindowHandle window) {
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(dpy(display_), window, &hints, &supplied) == 0) return false;
  return (hints.flags & PMinSize) && (hints.flags & PMaxSize) && hints.min_width == hints.max_width &&
         hints.min_height == hints.max_height;
}

std::optional<unsigned long> X11Probe::motif_functions(WindowHandle window) {
  // Words: flags, functions, decorations, input mode, status; flag 1 says
  // the functions word is meant.
  Property p = get_property(dpy(display_), window, "_MOTIF_WM_HINTS", None, 5);
  if (p.words.size() < 2 || (p.words[0] & 1) == 0) return std::nullopt;
  return p.words[1];
}

std::vector<uint8_t> X11Probe::read_rgb(WindowHandle window, uint32_t width, uint32_t height) {
  Display* d = dpy(display_);
  XSync(d, False);
  XImage* image = XGetImage(d, window, 0, 0, width, height, AllPlanes, ZPixmap);
  std::vector<uint8_t> rgb;
  if (image == nullptr) return rgb;
  rgb.reserve(size_t{width} * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      unsigned long p = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
      rgb.push_back(static_cast<uint8_t>((p & image->red_mask) >> __builtin_ctzl(image->red_mask)));
      rgb.push_back(static_cast<uint8_t>((p & image->green_mask) >> __builtin_ctzl(image->green_mask)));
      rgb.push_back(static_cast<uint8_t>((p & image->blue_mask) >> __builtin_ctzl(image->blue_mask)));
    }
  }
  XDestroyImage(image);
  return rgb;
}

void X11Probe::move(WindowHandle window, int x, int y) {
  XMoveWindow(dpy(display_), window, x, y);
  XSync(dpy(display_), False);
}

void X11Probe::request_close(WindowHandle window) {
  Display* d = dpy(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &event);
  XFlush(d);
}

}  // namespace morvane::testing
