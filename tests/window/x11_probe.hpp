// Looks at windows from outside, as the X server sees them: a connection of
// its own to $DISPLAY. For the window-layer and preview tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvane::testing {

class X11Probe {
 public:
  // Nullptr when no X display can be opened.
  static std::unique_ptr<X11Probe> open();
  ~X11Probe();

  using WindowHandle = unsigned long;

  // Every top-level window (child of the root) whose title is `title`.
  std::vector<WindowHandle> find_by_title(const std::string& title);
  std::string title(WindowHandle window);
  // The _NET_WM_PID of the window, 0 when it has none.
  long pid(WindowHandle window);
  struct Size {
    uint32_t width = 0;
    uint32_t height = 0;
  };
  Size size(WindowHandle window);
  // Min and max size hints set, and equal: the window cannot be resized.
  bool fixed_size(WindowHandle window);
  // The _MOTIF_WM_HINTS functions word, when the property is there.
  std::optional<unsigned long> motif_functions(WindowHandle window);
  // The window's pixels as the X server shows them: r, g, b per pixel, rows
  // from the top. Empty when the image cannot be read.
  std::vector<uint8_t> read_rgb(WindowHandle window, uint32_t width, uint32_t height);
  // What the close button does: WM_DELETE_WINDOW through WM_PROTOCOLS.
  void request_close(WindowHandle window);
  // Moves the window so that windows opened at one place stop covering each
  // other (an X server shows only the top one's pixels there).
  void move(WindowHandle window, int x, int y);
  void sync();

 private:
  explicit X11Probe(void* display) : display_(display) {}
  void* display_;  // Display*
};

// True when the tests can open real windows on an X display.
bool have_x_display();

}  // namespace morvane::testing

// In a GoogleTest body: skips the test, saying why, without an X display.
#define REQUIRE_X_DISPLAY()                                                       \
  do {                                                                            \
    if (!::morvane::testing::have_x_display())                                    \
      GTEST_SKIP() << "no X display: run under Xvfb (DISPLAY unset or unusable)"; \
  } while (0)
