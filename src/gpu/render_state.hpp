// One drawing thread's GPU state. Built, used and dropped on one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "gpu/gpu.hpp"

namespace morvane {

struct RenderState {
  // Declared in dependency order: the device goes last.
  std::unique_ptr<gpu::Device> device;
  std::unique_ptr<gpu::Library> library;
  std::unique_ptr<gpu::Buffer> viewport_size_buffer;    // 8 bytes: width, height (u32)
  std::unique_ptr<gpu::Buffer> rect_instance_buffer;    // 20,000 bytes: 500 ClearRect
  std::unique_ptr<gpu::Buffer> bitmap_instance_buffer;  // 8,000 bytes: 500 Rect
  std::unique_ptr<gpu::CommandQueue> command_queue;
  std::unique_ptr<gpu::RenderPipelineState> rect_pipeline;
  std::unique_ptr<gpu::RenderPipelineState> textured_rect_pipeline;
  std::unique_ptr<gpu::RenderPipelineState> color_textured_rect_pipeline;
  // The colour-textured functions for premultiplied textures (colour glyph
  // rasters): the sample's colour is taken as it is instead of times alpha.
  std::unique_ptr<gpu::RenderPipelineState> colour_glyph_pipeline;

  // Finds the device itself (a new context, current on the calling thread)
  // and ends the process on any failure ("Unable to get
  // system default metal device", "Unable to lead metal library: ...",
  // "Unable to prepare metal pipeline state: ...").
  static RenderState create();
};

// How a fragment function's colour relates to its alpha.
enum class SourceColour { Straight, Premultiplied };

// One pipeline of two library functions, drawing into BGRA8Unorm with the
// over operator: colour c * a + C * (1 - a) for a straight fragment colour
// (c + C * (1 - a) for a premultiplied one) and alpha a + A * (1 - a), so
// the stored alpha is coverage and the stored colour premultiplied. Returns
// the pipeline or an error text: "Function '<name>' does not exist", "No color
// attachment", or the device's description of the failure.
gpu::MakeResult<gpu::RenderPipelineState> prepare_pipeline_state(
    gpu::Device& device, gpu::Library& library, std::string_view vertex_name,
    std::string_view fragment_name, SourceColour source = SourceColour::Straight);

}  // namespace morvane
