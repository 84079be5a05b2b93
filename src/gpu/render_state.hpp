// One drawing thread's GPU state. Built, used and dropped on one thread.
#pragma once

#include <memory>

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

  // RenderState::new: finds the device itself and ends the process on any
  // failure ("Unable to get system default metal device", ...).
  static RenderState create();
};

}  // namespace morvane
