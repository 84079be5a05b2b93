// A CPU stand-in for the GPU layer that records what the text renderer asks
// of it: buffer bytes, texture pixels and every encoder call. No drawing.
#pragma once

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu/gpu.hpp"
#include "gpu/render_state.hpp"

namespace morvane::text::testing {

// Keeps its contents in a plain byte vector that starts zeroed. Nothing in the class resizes it,
// so a pointer from contents() stays good while the buffer lives.
class RecordingBuffer : public gpu::Buffer {
 public:
  explicit RecordingBuffer(size_t length) : bytes(length) {}
  void* contents() override { return bytes.data(); }
  size_t length() const override { return bytes.size(); }
  void did_modify_range(size_t offset, size_t length) override {
    // A range that ends exactly at the buffer's length is accepted. The check comes before the
    // push, so a rejected range leaves no record.
    if (offset + length > bytes.size()) throw std::out_of_range("modified range past the buffer");
    modified.push_back({offset, length});
  }
  std::unique_ptr<gpu::Texture> new_texture(const gpu::TextureDescriptor&, size_t, size_t) override {
    return nullptr;
  }
  struct Range {
    size_t offset;
    size_t length;
  };
  std::vector<uint8_t> bytes;
  // Ranges in call order, neither merged nor deduplicated.
  std::vector<Range> modified;
};

// Holds one tightly packed image, with no mip levels: the level argument of both copy methods is
// ignored. Texels start at zero, so those never written read back as 0.
class RecordingTexture : public gpu::Texture {
 public:
  explicit RecordingTexture(const gpu::TextureDescriptor& d)
      : descriptor(d), bytes(d.width * d.height * bytes_per_pixel(d.pixel_format)) {}
  // Every format other than A8Unorm is taken to have four bytes per pixel.
  static size_t bytes_per_pixel(gpu::PixelFormat f) { return f == gpu::PixelFormat::A8Unorm ? 1 : 4; }
  uint64_t width() const override { return descriptor.width; }
  uint64_t height() const override { return descriptor.height; }
  gpu::PixelFormat pixel_format() const override { return descriptor.pixel_format; }
  void replace_region(const gpu::Region& region, uint32_t, const void* src, size_t bytes_per_row) override {
    const size_t bpp = bytes_per_pixel(descriptor.pixel_format);
    for (uint64_t row = 0; row < region.size.height; ++row) {
      // The stored rows are descriptor.width pixels apart, while the source rows are bytes_per_row
      // apart, so the two strides must stay separate. In an A8 texture 8 wide, a region at x 2, y
      // 3 starts at byte 3 x 8 + 2 = 26. The caller must keep the region inside the texture.
      std::memcpy(&bytes[((region.origin.y + row) * descriptor.width + region.origin.x) * bpp],
                  static_cast<const uint8_t*>(src) + row * bytes_per_row, region.size.width * bpp);
    }
  }
  void get_bytes(void* dst, size_t bytes_per_row, const gpu::Region& region, uint32_t) const override {
    const size_t bpp = bytes_per_pixel(descriptor.pixel_format);
    for (uint64_t row = 0; row < region.size.height; ++row) {
      // The mirror of replace_region: here bytes_per_row spaces the destination rows, and any
      // padding between them is left untouched.
      std::memcpy(static_cast<uint8_t*>(dst) + row * bytes_per_row,
                  &bytes[((region.origin.y + row) * descriptor.width + region.origin.x) * bpp],
                  region.size.width * bpp);
    }
  }
  gpu::TextureDescriptor descriptor;
  std::vector<uint8_t> bytes;
};

// Makes only buffers and textures. Libraries and pipelines come back as failures and the command
// queue as null, so code under test needs a state whose pipelines are already filled in, as
// recording_render_state returns.
class RecordingDevice : public gpu::Device {
 public:
  gpu::MakeResult<gpu::Library> new_library_with_data(std::span<const uint8_t>) override {
    return failure(std::string("no shaders here"));
  }
  gpu::MakeResult<gpu::RenderPipelineState> new_render_pipeline_state(
      const gpu::RenderPipelineDescriptor&) override {
    return failure(std::string("no pipelines here"));
  }
  std::unique_ptr<gpu::CommandQueue> new_command_queue() override { return nullptr; }
  std::unique_ptr<gpu::Buffer> new_buffer(size_t length, uint32_t options) override {
    last_buffer_options = options;
    return std::make_unique<RecordingBuffer>(length);
  }
  std::unique_ptr<gpu::Texture> new_texture(const gpu::TextureDescriptor& descriptor) override {
    // Counts creations and never goes down, so the number stays the same when a texture is reused.
    ++textures_made;
    return std::make_unique<RecordingTexture>(descriptor);
  }
  int textures_made = 0;
  // Holds the options of the latest new_buffer call only.
  uint32_t last_buffer_options = 0;
};

// Carries nothing but a name, which tells one pipeline from another once the recorded base pointer
// is cast back.
struct NamedPipeline : gpu::RenderPipelineState {
  explicit NamedPipeline(std::string n) : name(std::move(n)) {}
  std::string name;
};

// One draw with the bindings in force when it was issued.
struct Draw {
  // The pointers in a draw do not own their objects, so the pipeline, buffer and texture must
  // outlive any look at the record.
  const gpu::RenderPipelineState* pipeline = nullptr;
  const gpu::Buffer* buffer = nullptr;
  size_t buffer_offset = 0;
  size_t buffer_index = 0;
  const gpu::Texture* texture = nullptr;
  gpu::PrimitiveType type = gpu::PrimitiveType::Point;
  size_t vertex_start = 0;
  size_t vertex_count = 0;
  size_t instance_count = 0;
};

// Bindings build up in current and carry over from one draw to the next until they are replaced.
class RecordingEncoder : public gpu::RenderCommandEncoder {
 public:
  void set_render_pipeline_state(const gpu::RenderPipelineState& s) override { current.pipeline = &s; }
  void set_vertex_buffer(const gpu::Buffer& b, size_t offset, size_t index) override {
    // There is one slot for all indices: binding index 1 and then index 0 leaves only the second
    // in the record.
    current.buffer = &b;
    current.buffer_offset = offset;
    current.buffer_index = index;
  }
  void set_fragment_texture(const gpu::Texture& t, size_t) override { current.texture = &t; }
  void set_scissor_rect(const gpu::ScissorRect&) override {}
  void draw_primitives(gpu::PrimitiveType type, size_t start, size_t count, size_t instances) override {
    // Copying first freezes the bindings for this draw, so later set calls cannot change it. The
    // draw arguments go into the copy, and current keeps only bindings.
    Draw d = current;
    d.type = type;
    d.vertex_start = start;
    d.vertex_count = count;
    d.instance_count = instances;
    draws.push_back(d);
  }
  void end_encoding() override {}
  Draw current;
  std::vector<Draw> draws;
};

// A RenderState on the recording device with named stand-in pipelines.
inline RenderState recording_render_state() {
  // The pipelines live on the heap, so their addresses survive the state being returned or moved,
  // and recorded pipeline pointers can be compared with the state's own.
  RenderState state;
  state.device = std::make_unique<RecordingDevice>();
  state.rect_pipeline = std::make_unique<NamedPipeline>("rect");
  state.textured_rect_pipeline = std::make_unique<NamedPipeline>("textured_rect");
  state.color_textured_rect_pipeline = std::make_unique<NamedPipeline>("color_textured_rect");
  state.colour_glyph_pipeline = std::make_unique<NamedPipeline>("colour_glyph");
  return state;
}

}  // namespace morvane::text::testing
