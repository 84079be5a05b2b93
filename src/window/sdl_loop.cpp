// The window layer on SDL2: the only code of the server that includes SDL.
#include <SDL.h>
#include <SDL_syswm.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "log/fatal.hpp"
#include "log/log.hpp"
#include "window/event_loop.hpp"
#include "window/window.hpp"

namespace morvane::window {

namespace {

constexpr std::string_view kTarget = "morvane_aja_server::window";
constexpr const char* kPresentedKey = "morvane.presented";
constexpr int kDefaultWidth = 800;
constexpr int kDefaultHeight = 600;
constexpr int kInitAttempts = 50;

std::atomic<bool> g_loop_exists{false};

struct SdlWindowDeleter {
  void operator()(SDL_Window* window) const { SDL_DestroyWindow(window); }
};

// Motif window-manager hints: the one X11 way to say which title-bar
// functions a window offers. Layout as window managers read it.
struct MotifHints {
  unsigned long flags;
  unsigned long functions;
  unsigned long decorations;
  long input_mode;
  unsigned long status;
};
constexpr unsigned long kMwmHintsFunctions = 1;
constexpr unsigned long kMwmHintsDecorations = 2;
constexpr unsigned long kMwmFuncResize = 2;
constexpr unsigned long kMwmFuncMove = 4;
constexpr unsigned long kMwmFuncMinimize = 8;
constexpr unsigned long kMwmFuncMaximize = 16;
constexpr unsigned long kMwmFuncClose = 32;
constexpr unsigned long kMwmDecorAll = 1;

void set_title_bar_functions(SDL_Window* window, const WindowAttributes& attributes) {
#if defined(SDL_VIDEO_DRIVER_X11)
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
  const WindowButtons& b = attributes.enabled_buttons;
  unsigned long functions = kMwmFuncMove;
  if (attributes.resizable) functions |= kMwmFuncResize;
  if (b.minimize) functions |= kMwmFuncMinimize;
  if (b.maximize) functions |= kMwmFuncMaximize;
  if (b.close) functions |= kMwmFuncClose;
  MotifHints hints{kMwmHintsFunctions | kMwmHintsDecorations, functions,
                   attributes.decorations ? kMwmDecorAll : 0, 0, 0};
  Display* display = info.info.x11.display;
  Atom atom = XInternAtom(display, "_MOTIF_WM_HINTS", False);
  XChangeProperty(display, info.info.x11.window, atom, atom, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&hints), 5);
  XFlush(display);
#else
  (void)window;
  (void)attributes;
#endif
}

}  // namespace

namespace detail {

// Loop state that windows reach too. Main thread only.
struct LoopShared {
  std::vector<WindowId> redraw_requests;  // in request order, no repeats
  bool woken = false;                     // a redraw was requested this cycle
  bool alive = true;                      // the loop still exists
  size_t open_windows = 0;                // Window objects not yet destroyed
};

void UserQueueBase::wait_for_post() {
  std::unique_lock lock(mutex);
  doorbell_.wait(lock, [this] { return rung_; });
  rung_ = false;
}

void UserQueueBase::wake_locked() {
  if (!wake_pending_.exchange(true, std::memory_order_seq_cst)) {
    SDL_Event event{};
    event.type = wake_event_type_;
    // A failed push (SDL's queue full) leaves the flag set; the loop also
    // looks at the queue once per cycle, so the events are not stranded.
    if (SDL_PushEvent(&event) < 0) {
      LOG_WARN(kTarget, "Could not wake the event loop: {}", SDL_GetError());
    }
  }
  // Rung also when a wake-up was already pending or the push failed: a loop
  // asleep on the doorbell sees neither.
  rung_ = true;
  doorbell_.notify_one();
}

LoopCore::LoopCore() {
  if (gettid() != getpid()) fatal("The event loop must be created on the main thread");
  if (g_loop_exists.exchange(true)) fatal("Only one event loop may exist at a time");

  // The server handles termination signals itself.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  // Window surfaces in plain memory: SDL would otherwise back them with a GL
  // renderer, whose context would replace the GPU layer's on this thread.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool x11 = display != nullptr && *display != '\0';
  const bool no_display = !x11 && (wayland == nullptr || *wayland == '\0');
  const char* chosen = std::getenv("SDL_VIDEODRIVER");
  const bool automatic = chosen == nullptr || *chosen == '\0';
  if (automatic) {
    // X11 wherever there is an X server (XWayland included): only there can
    // a window say which title-bar buttons it has. Override, so that an empty
    // SDL_VIDEODRIVER counts as unset.
    SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, no_display ? "offscreen" : x11 ? "x11" : "wayland",
                            SDL_HINT_OVERRIDE);
  }
  // A busy X server turns connections away for a moment (its listen queue is
  // full); a few more tries over about a second ride that out. Wayland gets
  // one: what fails there (no runtime directory, no compositor) stays so.
  const int tries = automatic && !x11 && !no_display ? 1 : kInitAttempts;
  bool fallen_back = no_display;
  for (int attempt = 1; SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0; ++attempt) {
    if (attempt < tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (!automatic || fallen_back) fatal(fmt::format("Unable to start the window system: {}", SDL_GetError()));
    // A display that is named but does not answer (a variable left from an
    // earlier log-in, a runtime directory that is gone): the server runs as
    // it does without any display, since previews are not what it is for.
    LOG_WARN(kTarget,
             "No window system answers on {}={} ({}); preview windows go to the offscreen driver "
             "and are never shown",
             x11 ? "DISPLAY" : "WAYLAND_DISPLAY", x11 ? display : wayland, SDL_GetError());
    SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "offscreen", SDL_HINT_OVERRIDE);
    fallen_back = true;
    attempt = 0;
  }
  const Uint32 type = SDL_RegisterEvents(1);
  if (type == static_cast<Uint32>(-1)) fatal("Unable to register the event loop's wake-up event");
  wake_event_type_ = type;
  shared_ = std::make_shared<LoopShared>();
  LOG_DEBUG(kTarget, "Event loop on video driver {}", SDL_GetCurrentVideoDriver());
}

LoopCore::~LoopCore() {
  shared_->alive = false;
  SDL_Quit();
  g_loop_exists.store(false);
}

int LoopCore::run(CoreSink& sink, UserQueueBase& queue) {
  using Kind = CoreSink::Kind;
  ControlFlow flow;
  LoopShared& shared = *shared_;
  std::vector<WindowId> serving;

  // Maps one SDL event; false once the handler asked for exit.
  auto dispatch = [&](const SDL_Event& event) {
    if (event.type == wake_event_type_) {
      sink.on_event(Kind::UserEventsPending, 0, flow);
    } else if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE) {
      sink.on_event(Kind::CloseRequested, event.window.windowID, flow);
    } else {
      if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_EXPOSED) {
        // The window system lost the content: show the last picture again.
        SDL_Window* window = SDL_GetWindowFromID(event.window.windowID);
        if (window != nullptr && SDL_GetWindowData(window, kPresentedKey) != nullptr) {
          SDL_UpdateWindowSurface(window);
        }
      }
      sink.on_event(Kind::Other, 0, flow);
    }
    return !flow.is_exit();
  };

  for (;;) {
    SDL_Event event;
    const bool sleep = !shared.woken && shared.redraw_requests.empty();
    shared.woken = false;
    if (sleep && shared.open_windows == 0) {
      // SDL sleeps in its wait only while a window exists (it wakes itself
      // through one); without, it polls every millisecond. With no window
      // the window system has nothing to deliver, so the posts' doorbell
      // alone decides when to look again.
      queue.wait_for_post();
    } else if (sleep) {
      if (SDL_WaitEvent(&event) == 0) fatal(fmt::format("Event loop wait failed: {}", SDL_GetError()));
      if (!dispatch(event)) return flow.exit_code();
    }
    while (SDL_PollEvent(&event) != 0) {
      if (!dispatch(event)) return flow.exit_code();
    }
    // Events whose wake-up could not be pushed; usually there are none.
    sink.on_event(Kind::UserEventsPending, 0, flow);
    if (flow.is_exit()) return flow.exit_code();

    sink.on_event(Kind::EventsCleared, 0, flow);
    if (flow.is_exit()) return flow.exit_code();

    serving.clear();
    serving.swap(shared.redraw_requests);
    for (WindowId id : serving) {
      if (SDL_GetWindowFromID(static_cast<Uint32>(id)) == nullptr) continue;  // closed meanwhile
      sink.on_event(Kind::RedrawRequested, id, flow);
      if (flow.is_exit()) return flow.exit_code();
    }
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Windows

struct Window::Impl {
  std::unique_ptr<SDL_Window, SdlWindowDeleter> window;
  std::shared_ptr<detail::LoopShared> shared;
};

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Window::~Window() {
  --impl_->shared->open_windows;
  // After the loop went, SDL has already destroyed every window.
  if (!impl_->shared->alive) static_cast<void>(impl_->window.release());
}

WindowId Window::id() const { return SDL_GetWindowID(impl_->window.get()); }

std::string Window::title() const { return SDL_GetWindowTitle(impl_->window.get()); }

void Window::request_redraw() {
  detail::LoopShared& shared = *impl_->shared;
  const WindowId window_id = id();
  shared.woken = true;
  if (std::find(shared.redraw_requests.begin(), shared.redraw_requests.end(), window_id) ==
      shared.redraw_requests.end()) {
    shared.redraw_requests.push_back(window_id);
  }
}

void Window::set_content_size(uint32_t width, uint32_t height) {
  const auto clamp = [](uint32_t v) { return static_cast<int>(std::min<uint32_t>(v, 1u << 24)); };
  SDL_SetWindowSize(impl_->window.get(), clamp(width), clamp(height));
}

PhysicalSize Window::inner_size() const {
  int w = 0;
  int h = 0;
  SDL_GetWindowSizeInPixels(impl_->window.get(), &w, &h);
  return PhysicalSize{static_cast<uint32_t>(std::max(w, 0)), static_cast<uint32_t>(std::max(h, 0))};
}

void Window::present_bgra(const uint8_t* pixels, uint32_t width, uint32_t height, size_t bytes_per_row) {
  SDL_Window* window = impl_->window.get();
  SDL_Surface* surface = SDL_GetWindowSurface(window);  // owned by the window
  if (surface == nullptr) {
    LOG_WARN(kTarget, "No surface to present into: {}", SDL_GetError());
    return;
  }
  const int w = std::min(static_cast<int>(std::min<uint32_t>(width, 1u << 24)), surface->w);
  const int h = std::min(static_cast<int>(std::min<uint32_t>(height, 1u << 24)), surface->h);
  if (w > 0 && h > 0) {
    if (SDL_ConvertPixels(w, h, SDL_PIXELFORMAT_BGRA32, pixels, static_cast<int>(bytes_per_row),
                          surface->format->format, surface->pixels, surface->pitch) != 0) {
      LOG_WARN(kTarget, "Cannot present into a window surface of format {}: {}",
               SDL_GetPixelFormatName(surface->format->format), SDL_GetError());
      return;
    }
  }
  if (SDL_UpdateWindowSurface(window) != 0) {
    LOG_WARN(kTarget, "Presenting into the window failed: {}", SDL_GetError());
    return;
  }
  SDL_SetWindowData(window, kPresentedKey, reinterpret_cast<void*>(1));
}

uint64_t Window::native_handle() const {
#if defined(SDL_VIDEO_DRIVER_X11)
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(impl_->window.get(), &info) && info.subsystem == SDL_SYSWM_X11) {
    return info.info.x11.window;
  }
#endif
  return 0;
}

std::unique_ptr<Window> WindowTarget::create_window(const WindowAttributes& attributes,
                                                    WindowError* error) const {
  Uint32 flags = SDL_WINDOW_ALLOW_HIGHDPI;
  if (attributes.resizable) flags |= SDL_WINDOW_RESIZABLE;
  if (!attributes.decorations) flags |= SDL_WINDOW_BORDERLESS;
  flags |= attributes.visible ? SDL_WINDOW_SHOWN : SDL_WINDOW_HIDDEN;
  if (attributes.maximized) flags |= SDL_WINDOW_MAXIMIZED;
  if (attributes.level == WindowLevel::AlwaysOnTop) flags |= SDL_WINDOW_ALWAYS_ON_TOP;

  std::unique_ptr<SDL_Window, SdlWindowDeleter> window(
      SDL_CreateWindow(attributes.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                       kDefaultWidth, kDefaultHeight, flags));
  if (!window) {
    if (error != nullptr) error->message = fmt::format("the window system refused the window: {}", SDL_GetError());
    return nullptr;
  }
  set_title_bar_functions(window.get(), attributes);
  if (attributes.visible && attributes.active) SDL_RaiseWindow(window.get());
  ++shared_->open_windows;
  return std::make_unique<Window>(std::make_unique<Window::Impl>(Window::Impl{std::move(window), shared_}));
}

}  // namespace morvane::window
