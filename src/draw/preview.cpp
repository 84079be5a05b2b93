#include "draw/preview.hpp"

#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "log/fatal.hpp"
#include "log/log.hpp"

namespace morvane::draw {

namespace {

using window::ControlFlow;
using window::WindowTarget;

// The preview window's attributes: titled, nothing else on the title bar.
window::WindowAttributes preview_attributes(uint32_t num) {
  window::WindowAttributes attributes;
  attributes.title = fmt::format("Morvane channel {}", num);
  attributes.resizable = false;
  attributes.enabled_buttons = window::WindowButtons{false, false, false};
  attributes.decorations = true;
  attributes.visible = true;
  attributes.active = true;
  attributes.maximized = false;
  attributes.transparent = false;
  attributes.level = window::WindowLevel::Normal;
  return attributes;
}

void open_window(PreviewState& state, const WindowSetup& setup, const WindowTarget& target,
                 ControlFlow& flow) {
  window::WindowError error;
  std::unique_ptr<window::Window> window = target.create_window(preview_attributes(setup.num), &error);
  if (!window) {
    LOG_ERROR(log::kTargetRenderer, "Unable to create window: {}", error.to_string());
    flow.set_exit(0);
    return;
  }
  window->request_redraw();

  auto found = state.preview_channels.find(setup.num);
  if (found == state.preview_channels.end()) return;  // the window closes as its handle goes
  PreviewChannel& channel = found->second;

  window->set_content_size(static_cast<uint32_t>(channel.fb_w), static_cast<uint32_t>(channel.fb_h));

  std::unique_ptr<gpu::Layer> layer = gpu::new_layer();
  layer->set_device(*state.render_state.device);
  layer->set_pixel_format(gpu::PixelFormat::BGRA8Unorm);
  layer->set_presents_with_transaction(false);
  // The window's content shows what the layer presents. The layer goes
  // before the window (PreviewWindow's member order), so the pointer holds.
  window::Window* shown_in = window.get();
  layer->set_presenter([shown_in](const gpu::PresentedFrame& frame) {
    shown_in->present_bgra(frame.pixels, frame.width, frame.height, frame.bytes_per_row);
  });
  const window::PhysicalSize pixels = window->inner_size();
  layer->set_drawable_size(static_cast<double>(pixels.width), static_cast<double>(pixels.height));

  state.preview_windows.insert_or_assign(window->id(),
                                         std::pair<uint32_t, uint64_t>(setup.num, channel.windows.size()));
  channel.windows.push_back(PreviewWindow{std::move(window), std::move(layer)});
}

void record_channel(PreviewState& state, ChannelSetup& setup) {
  PreviewChannel fresh{setup.should_render, setup.command_recv, {}, setup.fb_w, setup.fb_h};
  auto found = state.preview_channels.find(setup.num);
  if (found != state.preview_channels.end()) {
    PreviewChannel old = std::exchange(found->second, std::move(fresh));
    // The last pass may still draw into one of the old layers' drawables.
    state.finish_in_flight();
    for (PreviewWindow& w : old.windows) {
      w.layer.reset();
      w.window.reset();
    }
    // The old flag and slot go with `old`; the windows' ids stay mapped.
  } else {
    state.preview_channels.emplace(setup.num, std::move(fresh));
  }
  SetupDoneSender done = std::move(setup.setup_done);
  if (done.send(SetupDone{})) fatal(fmt::format("Unable to confirm the set-up of channel {}", setup.num));
}

void record_bitmap(PreviewState& state, const BitmapSetup& setup) {
  std::unique_ptr<gpu::Texture> texture = setup_texture(*state.render_state.device, setup);
  auto found = state.bitmap_textures.find(setup.num);
  if (found != state.bitmap_textures.end()) {
    state.finish_in_flight();  // the last pass may still read the texture replaced
    found->second = std::move(texture);
  } else {
    state.bitmap_textures.emplace(setup.num, std::move(texture));
  }
}

void request_redraws(PreviewState& state) {
  for (auto& [num, channel] : state.preview_channels) {
    for (PreviewWindow& w : channel.windows) w.window->request_redraw();
  }
}

void redraw(PreviewState& state, window::WindowId id) {
  auto placed = state.preview_windows.find(id);
  if (placed == state.preview_windows.end()) return;
  const auto [num, index] = placed->second;
  auto found = state.preview_channels.find(num);
  if (found == state.preview_channels.end()) return;
  PreviewChannel& channel = found->second;

  // Clears the flag before it reads the slot: one list, one window.
  std::optional<CommandList> commands = copy_for_redraw(*channel.should_render, *channel.command_recv);
  if (!commands) return;
  if (index >= channel.windows.size()) return;  // a window of an earlier record of the channel
  PreviewWindow& shown = channel.windows[index];

  std::unique_ptr<gpu::Drawable> drawable = shown.layer->next_drawable();
  if (!drawable) return;

  RenderState& rs = state.render_state;
  state.finish_in_flight();  // before this pass rewrites the buffers
  update_viewport_size_buffer(*rs.viewport_size_buffer, static_cast<uint32_t>(channel.fb_w),
                              static_cast<uint32_t>(channel.fb_h));

  gpu::RenderPassDescriptor pass;
  gpu::RenderPassColorAttachmentDescriptor& target = *pass.color_attachment(0);
  target.texture = &drawable->texture();
  target.load_action = gpu::LoadAction::Clear;
  target.clear_color = gpu::ClearColor{0, 0, 0, 1};
  target.store_action = gpu::StoreAction::Store;

  std::unique_ptr<gpu::CommandBuffer> command_buffer = rs.command_queue->command_buffer();
  std::unique_ptr<gpu::RenderCommandEncoder> encoder = command_buffer->render_command_encoder(pass);
  // The window's current pixel size, kept within the drawable, whose size was
  // fixed when the window opened.
  const window::PhysicalSize inner = shown.window->inner_size();
  encoder->set_scissor_rect(gpu::ScissorRect{0, 0, std::min<uint64_t>(inner.width, drawable->texture().width()),
                                             std::min<uint64_t>(inner.height, drawable->texture().height())});
  encoder->set_vertex_buffer(*rs.viewport_size_buffer, 0, 1);
  render_pass(rs, state.text_renderer, *encoder, *commands, channel.fb_w, channel.fb_h, state.bitmap_textures);
  encoder->end_encoding();
  command_buffer->present_drawable(*drawable);
  command_buffer->commit();
  state.in_flight = std::move(command_buffer);
  state.in_flight_drawable = std::move(drawable);
}

}  // namespace

PreviewState PreviewState::create() {
  RenderState render_state = RenderState::create();
  TextRenderer text_renderer = TextRenderer::create(*render_state.device);
  return PreviewState{std::move(render_state), std::move(text_renderer), {}, nullptr, nullptr, {}, {}};
}

void PreviewState::finish_in_flight() {
  if (!in_flight) return;
  in_flight->wait_until_completed();
  in_flight.reset();
  in_flight_drawable.reset();
}

void handle_ui_event(PreviewState& state, UiEvent& event, const WindowTarget& target, ControlFlow& flow) {
  // What the handling makes (descriptors, command buffers, encoders,
  // drawables, window-creation temporaries) lives in the scopes below and is
  // gone when this returns; only the last pass is kept until it completes.
  flow.set_wait();
  if (std::holds_alternative<window::CloseRequested>(event)) {
    flow.set_exit(0);
  } else if (auto* user = std::get_if<window::UserEvent<EventLoopUserEvent>>(&event)) {
    std::visit(
        [&](auto& payload) {
          using P = std::decay_t<decltype(payload)>;
          if constexpr (std::is_same_v<P, WindowSetup>) {
            open_window(state, payload, target, flow);
          } else if constexpr (std::is_same_v<P, ChannelSetup>) {
            record_channel(state, payload);
          } else {
            record_bitmap(state, payload);
          }
        },
        user->event);
  } else if (std::holds_alternative<window::EventsCleared>(event)) {
    request_redraws(state);
  } else if (auto* redraw_event = std::get_if<window::RedrawRequested>(&event)) {
    redraw(state, redraw_event->window_id);
  }
  // The payload's remaining parts (the set-up signal's sender, a bitmap's
  // pixels) go with the event when the loop drops it.
}

int run_preview_loop(UiEventLoop& loop, PreviewState& state) {
  return loop.run([&state](UiEvent& event, const WindowTarget& target, ControlFlow& flow) {
    handle_ui_event(state, event, target, flow);
  });
}

}  // namespace morvane::draw
