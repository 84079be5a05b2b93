// Windows of the window layer. No SDL type is visible here.
//
// Threads: every function of this file runs on the main thread, the thread of
// the event loop that made the window, and only while that loop exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace morvane::window {

// The window layer's identifier of a window; close requests and redraw
// events carry it. Never 0.
using WindowId = uint64_t;

enum class WindowLevel { Normal, AlwaysOnTop, AlwaysOnBottom };

// Which title-bar buttons are enabled.
struct WindowButtons {
  bool close = true;
  bool minimize = true;
  bool maximize = true;
};

// What a window is made from. The defaults are the layer's: a 800 x 600
// content area placed where the window system likes.
struct WindowAttributes {
  std::string title = "window";
  bool resizable = true;
  WindowButtons enabled_buttons;
  bool decorations = true;
  bool visible = true;
  // Raised to the front and given the input focus when it opens.
  bool active = true;
  bool maximized = false;
  // Not available on a software window surface; accepted and ignored.
  bool transparent = false;
  WindowLevel level = WindowLevel::Normal;
};

// Why a window could not be made.
struct WindowError {
  std::string message;
  // The text form, as logged.
  const std::string& to_string() const { return message; }
};

struct PhysicalSize {
  uint32_t width = 0;   // pixels
  uint32_t height = 0;  // pixels
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

namespace detail {
struct LoopShared;
}

// One open window. Destroying the handle closes the window.
class Window {
 public:
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  WindowId id() const;
  std::string title() const;

  // One redraw event for this window after the current cycle's events-cleared
  // event (or the next cycle's, when asked while redraws are being served);
  // the loop does not sleep before it.
  void request_redraw();

  // The content area's size in logical units (points); the display's scale
  // factor maps them to pixels.
  void set_content_size(uint32_t width, uint32_t height);

  // The content area's current size in physical pixels.
  PhysicalSize inner_size() const;

  // Shows BGRA8 pixels (b, g, r, a per pixel, top row first) in the content
  // area, from its top-left corner; what falls outside the area is cut off and
  // alpha is ignored. The window keeps showing them, also after it was covered,
  // until the next call. Failures are logged (the window then keeps its last
  // picture).
  void present_bgra(const uint8_t* pixels, uint32_t width, uint32_t height, size_t bytes_per_row);

  // The window system's handle (an X11 Window id), or 0 when the window system
  // has none (Wayland, the offscreen driver). For tests and tools.
  uint64_t native_handle() const;

  struct Impl;
  explicit Window(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvane::window
