// The preview windows, drawn on the UI (main) thread: the handler of the
// window event loop and the state it keeps. Everything here runs on the main
// thread only, the thread that made the event loop.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gpu/gpu.hpp"
#include "gpu/render_state.hpp"
#include "draw/render_pass.hpp"
#include "shared/shared_state.hpp"
#include "text/text_renderer.hpp"
#include "window/event_loop.hpp"

namespace morvane::draw {

using UiEventLoop = window::EventLoop<EventLoopUserEvent>;
using UiEvent = window::Event<EventLoopUserEvent>;

// One open preview window. The layer goes first (its presenter points at the
// window), then the window, which closes as its handle goes.
struct PreviewWindow {
  std::unique_ptr<window::Window> window;
  std::unique_ptr<gpu::Layer> layer;
};

// The UI thread's record of one set-up channel.
struct PreviewChannel {
  SharedFlag should_render;                   // shared with the command thread
  std::shared_ptr<CommandSlot> command_recv;  // shared with the command and render threads
  std::vector<PreviewWindow> windows;         // in the order they were opened
  uint64_t fb_w = 0;                          // raster width, pixels
  uint64_t fb_h = 0;                          // raster height, lines
};

// The handler's state, alive until the process ends. Members are declared in
// dependency order, so everything made from the device goes before it.
struct PreviewState {
  RenderState render_state;    // the UI thread's own GPU state
  TextRenderer text_renderer;  // made on render_state's device
  BitmapTextures bitmap_textures;
  // The last preview pass, kept until it has completed: the next pass writes
  // the same instance and viewport buffers, which the GPU must have finished
  // reading. Its drawable stays with it for the same reason.
  std::unique_ptr<gpu::CommandBuffer> in_flight;
  std::unique_ptr<gpu::Drawable> in_flight_drawable;
  std::unordered_map<uint32_t, PreviewChannel> preview_channels;
  // Window id -> (channel, index in that channel's windows). Never shrinks.
  std::unordered_map<window::WindowId, std::pair<uint32_t, uint64_t>> preview_windows;

  // The UI GPU state and text renderer with empty maps; ends the process when
  // either cannot be built.
  static PreviewState create();

  // Waits for the last preview pass, if any, and lets it go.
  void finish_in_flight();
};

// Handles one event of the UI event loop (never re-entered). Sets `flow` to
// wait, or to exit with code 0 when a window is asked to close or cannot be
// created ("Unable to create window: <error>").
void handle_ui_event(PreviewState& state, UiEvent& event, const window::WindowTarget& target,
                     window::ControlFlow& flow);

// The UI thread: runs `loop` with handle_ui_event on `state` until it asks
// for exit; returns the exit code. Main thread, the thread that made `state`.
int run_preview_loop(UiEventLoop& loop, PreviewState& state);

}  // namespace morvane::draw
