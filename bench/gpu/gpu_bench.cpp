// Milliseconds per frame for one render pass with read-back into host memory,
// as the render thread does it for each channel, for three command lists; and
// the same figure for a plain copy of the frame's 8,294,400 bytes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "gpu/render_state.hpp"
#include "draw/render_pass.hpp"
#include "text/text_renderer.hpp"

namespace {

using namespace morvane;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kWidth = 1920;
constexpr uint64_t kHeight = 1080;
constexpr size_t kFrameBytes = kWidth * kHeight * 4;  // 8,294,400
// Rounds run but not timed, so that what only the first runs pay for stays out of the medians.
constexpr int kWarmup = 5;
constexpr int kFrames = 60;

// Runs every measurement once per round, round after round, so that load
// from other processes weighs on all of them alike; returns the median of
// each, in milliseconds.
std::vector<double> interleaved_median_ms(const std::vector<std::function<void()>>& runs) {
  for (int i = 0; i < kWarmup; ++i) {
    for (const auto& run : runs) {
      run();
    }
  }
  std::vector<std::vector<double>> times(runs.size());
  for (int i = 0; i < kFrames; ++i) {
    // Each pass of this loop adds one sample to every run, so after the outer loop each row of
    // times holds exactly kFrames values.
    for (size_t k = 0; k < runs.size(); ++k) {
      const auto start = Clock::now();
      runs[k]();
      times[k].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  std::vector<double> medians;
  for (auto& t : times) {
    // Only the middle element is needed, so a full sort is avoided. With 60 samples index 30 is
    // the upper of the two middle values; they are not averaged.
    std::nth_element(t.begin(), t.begin() + kFrames / 2, t.end());
    medians.push_back(t[kFrames / 2]);
  }
  return medians;
}

// 25 pairs of a rectangle and a rounded rectangle, then five bitmaps: 55 commands. The last pair
// runs past the right edge (40 + 24 * 70 + 320 = 2040).
std::vector<RenderCommand> typical_list() {
  std::vector<RenderCommand> list;
  for (int64_t i = 0; i < 25; ++i) {
    const Color c{static_cast<uint8_t>(i * 10), 80, 200, 230};
    list.push_back(Rect{40 + i * 70, 60 + (i % 5) * 180, 320, 90, c});
    list.push_back(RoundedRect{60 + i * 68, 100 + (i % 7) * 130, 20, 360, 80, c});
  }
  // The ids 0 to 4 must match the textures that main puts into its bitmap table.
  for (uint32_t i = 0; i < 5; ++i) {
    list.push_back(Bitmap{200 + i * 300, 800, i});
  }
  return list;
}

// Alpha 128 makes each layer blend with what lies beneath, so all ten count: about 20.7 million
// blended pixels a frame.
std::vector<RenderCommand> layers_list() {
  std::vector<RenderCommand> list;
  for (uint8_t i = 0; i < 10; ++i) {
    list.push_back(Rect{0, 0, kWidth, kHeight, Color{static_cast<uint8_t>(i * 25), 100, 50, 128}});
  }
  return list;
}

}  // namespace

int main() {
  RenderState state = RenderState::create();
  TextRenderer text = TextRenderer::create(*state.device);
  draw::BitmapTextures bitmaps;
  for (uint32_t i = 0; i < 5; ++i) {
    std::vector<uint8_t> data(256 * 128 * 4);
    for (size_t p = 0; p < data.size(); ++p) {
      // The product wraps modulo 256: for bitmap 0, byte 100 becomes 300 - 256 = 44.
      data[p] = static_cast<uint8_t>(p * (i + 3));
    }
    bitmaps[i] = draw::setup_texture(*state.device, BitmapSetup{i, 256, 128, std::move(data)});
  }
  // The target and the host buffer are made once and reused, which keeps their allocation out of
  // the timed frames.
  auto target = state.device->new_texture({kWidth, kHeight, gpu::PixelFormat::BGRA8Unorm});
  std::vector<uint8_t> host(kFrameBytes);

  auto frame = [&](const std::vector<RenderCommand>& list) {
    draw::update_viewport_size_buffer(*state.viewport_size_buffer, kWidth, kHeight);
    gpu::RenderPassDescriptor pass;
    pass.color_attachment(0)->texture = target.get();
    pass.color_attachment(0)->load_action = gpu::LoadAction::Clear;
    // Without the clear, translucent layers would blend over the previous frame.
    pass.color_attachment(0)->clear_color = {0, 0, 0, 0};
    pass.color_attachment(0)->store_action = gpu::StoreAction::Store;
    auto command_buffer = state.command_queue->command_buffer();
    {
      // The scope ends the render encoder before the blit encoder is opened on the same command
      // buffer.
      auto encoder = command_buffer->render_command_encoder(pass);
      encoder->set_vertex_buffer(*state.viewport_size_buffer, 0, 1);
      draw::render_pass(state, text, *encoder, list, kWidth, kHeight, bitmaps);
      encoder->end_encoding();
    }
    {
      auto blit = command_buffer->blit_command_encoder();
      blit->synchronize_resource(*target);
      blit->end_encoding();
    }
    command_buffer->commit();
    // The read-back below must wait for the GPU, or it could copy an unfinished frame.
    command_buffer->wait_until_completed();
    // Rows are 7,680 bytes with no padding, so 1080 of them fill host exactly.
    target->get_bytes(host.data(), kWidth * 4, gpu::Region{{0, 0, 0}, {kWidth, kHeight, 1}}, 0);
  };

  std::vector<uint8_t> source(kFrameBytes, 0x5A);
  std::vector<uint8_t> copy(kFrameBytes, 0);
  struct Case {
    const char* name;
    std::vector<RenderCommand> list;
  };
  const Case cases[] = {{"empty list", {}},
                        {"50 rectangles and rounded rectangles, 5 bitmaps", typical_list()},
                        {"10 full-screen translucent layers", layers_list()}};
  // The copy goes first, so its median is ms[0] and that of cases[i] is ms[i + 1].
  std::vector<std::function<void()>> runs = {[&] {
    std::memcpy(copy.data(), source.data(), kFrameBytes);
    // Tells the compiler that the copied bytes may be read, so it cannot drop the memcpy as unused
    // work.
    asm volatile("" : : "r"(copy.data()) : "memory");
  }};
  for (const Case& c : cases) {
    // The lambda refers to the element inside cases, not to a copy, so cases must outlive runs.
    runs.push_back([&] { frame(c.list); });
  }
  const std::vector<double> ms = interleaved_median_ms(runs);
  std::printf("1920 x 1080 BGRA, render pass + read-back, median of %d interleaved rounds\n", kFrames);
  std::printf("reference: plain copy of %zu bytes: %.3f ms\n", kFrameBytes, ms[0]);
  std::printf("frame period at 60 fps: 16.667 ms; goal for a typical list: 4.2 ms\n");
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::printf("%-50s %8.3f ms/frame  %7.1f x copy\n", cases[i].name, ms[i + 1], ms[i + 1] / ms[0]);
  }
  return 0;
}
