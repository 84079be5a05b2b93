// The GPU layer: Metal's object model on OpenGL 3.3 core through EGL, with no
// window. Coordinates follow Metal: a texture's row 0 is its top row, both in
// memory (replace_region / get_bytes) and as a render target (pixel (0, 0) is
// the top-left corner). Nothing of GL or EGL is visible here.
//
// Ownership: objects returned by new_* belong to the caller and are released
// when their unique_ptr goes. Per-frame objects (command buffers, encoders,
// drawables) are owned by the scope that made them and go when it ends.
//
// Errors: a call that can fail for a reason returns a MakeResult, the
// object or the description of why it could not be made; a call that only
// has or lacks what it is asked for returns nullptr for lack. Nothing in this
// layer ends the process except RenderState::create, which the drawing
// threads cannot run without.
//
// Threads: a Device is one GL context, current on the thread that created it.
// Every object made from a device, and the device itself, must be used and
// destroyed on that thread only. Each drawing thread makes its own device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "morvane/protocol/result.hpp"

namespace morvane::gpu {

// The object a call made, or why it could not make it.
template <class T>
using MakeResult = Result<std::unique_ptr<T>, std::string>;

// Values as Metal numbers them.
enum class PixelFormat : uint32_t { A8Unorm = 1, RGBA8Unorm = 70, BGRA8Unorm = 80 };
enum class BlendOperation : uint32_t { Add = 0, Subtract = 1, ReverseSubtract = 2, Min = 3, Max = 4 };
enum class BlendFactor : uint32_t {
  Zero = 0,
  One = 1,
  SourceColor = 2,
  OneMinusSourceColor = 3,
  SourceAlpha = 4,
  OneMinusSourceAlpha = 5,
  DestinationColor = 6,
  OneMinusDestinationColor = 7,
  DestinationAlpha = 8,
  OneMinusDestinationAlpha = 9,
};
enum class LoadAction : uint32_t { DontCare = 0, Load = 1, Clear = 2 };
enum class StoreAction : uint32_t { DontCare = 0, Store = 1 };
enum class PrimitiveType : uint32_t { Point = 0, Line = 1, LineStrip = 2, Triangle = 3, TriangleStrip = 4 };

// Resource options. Managed: the CPU writes contents() and reports the bytes
// it wrote. Shared: the CPU and the GPU use the same bytes; what the GPU
// writes into a texture made over the buffer is in contents() once the
// command buffer that wrote it has completed, and the CPU writes the
// texture's pixels through contents() while no uncompleted command buffer
// uses it.
inline constexpr uint32_t kResourceStorageModeShared = 0;
inline constexpr uint32_t kResourceStorageModeManaged = 16;

struct ClearColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 0;
};

struct Origin {
  uint64_t x = 0;
  uint64_t y = 0;
  uint64_t z = 0;
};
struct Size {
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t depth = 1;
};
struct Region {
  Origin origin;
  Size size;
};

struct ScissorRect {
  uint64_t x = 0;
  uint64_t y = 0;
  uint64_t width = 0;
  uint64_t height = 0;
};

class Device;
class Function;

// A named shader function of a library.
class Function {
 public:
  virtual ~Function() = default;
  virtual const std::string& name() const = 0;
};

// Shader functions made from the embedded library data, looked up by name.
class Library {
 public:
  virtual ~Library() = default;
  // nullptr when the library has no function of this name.
  virtual std::unique_ptr<Function> new_function_with_name(std::string_view name) = 0;
};

struct RenderPipelineColorAttachmentDescriptor {
  PixelFormat pixel_format = PixelFormat::BGRA8Unorm;
  bool blending_enabled = false;
  BlendOperation rgb_blend_operation = BlendOperation::Add;
  BlendOperation alpha_blend_operation = BlendOperation::Add;
  BlendFactor source_rgb_blend_factor = BlendFactor::One;
  BlendFactor source_alpha_blend_factor = BlendFactor::One;
  BlendFactor destination_rgb_blend_factor = BlendFactor::Zero;
  BlendFactor destination_alpha_blend_factor = BlendFactor::Zero;
};

// Borrowed functions: the descriptor does not own them; the pipeline state
// keeps what it needs.
class RenderPipelineDescriptor {
 public:
  void set_vertex_function(const Function* f) { vertex_function_ = f; }
  void set_fragment_function(const Function* f) { fragment_function_ = f; }
  const Function* vertex_function() const { return vertex_function_; }
  const Function* fragment_function() const { return fragment_function_; }
  // Attachment 0 only; nullptr for any other index.
  RenderPipelineColorAttachmentDescriptor* color_attachment(size_t index) {
    return index == 0 ? &color_attachment0_ : nullptr;
  }
  const RenderPipelineColorAttachmentDescriptor& color_attachment0() const { return color_attachment0_; }

 private:
  const Function* vertex_function_ = nullptr;
  const Function* fragment_function_ = nullptr;
  RenderPipelineColorAttachmentDescriptor color_attachment0_;
};

class RenderPipelineState {
 public:
  virtual ~RenderPipelineState() = default;
};

struct TextureDescriptor {
  uint64_t width = 0;
  uint64_t height = 0;
  PixelFormat pixel_format = PixelFormat::RGBA8Unorm;
};

class Texture;

// A managed buffer: bytes written through contents() reach the GPU once
// reported with did_modify_range, before the command buffer that reads them
// is committed. A shared one: see kResourceStorageModeShared.
class Buffer {
 public:
  virtual ~Buffer() = default;
  virtual void* contents() = 0;
  virtual size_t length() const = 0;
  virtual void did_modify_range(size_t offset, size_t length) = 0;
  // A render target whose pixels are this shared buffer's bytes from
  // `offset` on, rows `bytes_per_row` apart; it keeps the bytes alive.
  // nullptr when the device cannot lay such a texture over this buffer
  // (the caller then draws into a texture of its own and reads it back).
  virtual std::unique_ptr<Texture> new_texture(const TextureDescriptor& descriptor, size_t offset,
                                               size_t bytes_per_row) = 0;
};

// A 2D texture with one mip level. Row 0 is the top row. Byte layouts:
// BGRA8Unorm b, g, r, a; RGBA8Unorm r, g, b, a; A8Unorm one byte.
class Texture {
 public:
  virtual ~Texture() = default;
  virtual uint64_t width() const = 0;
  virtual uint64_t height() const = 0;
  virtual PixelFormat pixel_format() const = 0;
  // Synchronous upload into `region` of mip level 0. A region outside the
  // texture, or rows shorter than the region's width, copy nothing.
  virtual void replace_region(const Region& region, uint32_t mipmap_level, const void* bytes,
                              size_t bytes_per_row) = 0;
  // Synchronous read-back. Sees what the GPU drew once the command buffer that
  // drew it has completed.
  virtual void get_bytes(void* bytes, size_t bytes_per_row, const Region& region,
                         uint32_t mipmap_level) const = 0;
};

struct RenderPassColorAttachmentDescriptor {
  Texture* texture = nullptr;  // borrowed
  LoadAction load_action = LoadAction::DontCare;
  ClearColor clear_color;
  StoreAction store_action = StoreAction::DontCare;
};

class RenderPassDescriptor {
 public:
  // Attachment 0 only; nullptr for any other index.
  RenderPassColorAttachmentDescriptor* color_attachment(size_t index) {
    return index == 0 ? &color_attachment0_ : nullptr;
  }
  const RenderPassColorAttachmentDescriptor& color_attachment0() const { return color_attachment0_; }

 private:
  RenderPassColorAttachmentDescriptor color_attachment0_;
};

// Records draws into one pass. Draws run in call order; bindings hold until
// changed (a new encoder starts with none). Pointers passed in are borrowed
// and must live until the command buffer has completed; the GPU reads a
// buffer's bytes as they stand at commit. Shaders see vertex buffers 0 and 1
// (offsets multiples of 4 bytes) and fragment texture 0; other indices are
// ignored. The scissor rectangle is kept inside the target.
class RenderCommandEncoder {
 public:
  virtual ~RenderCommandEncoder() = default;
  virtual void set_render_pipeline_state(const RenderPipelineState& state) = 0;
  virtual void set_vertex_buffer(const Buffer& buffer, size_t offset, size_t index) = 0;
  virtual void set_fragment_texture(const Texture& texture, size_t index) = 0;
  // Scissor in target pixels, origin top-left.
  virtual void set_scissor_rect(const ScissorRect& rect) = 0;
  virtual void draw_primitives(PrimitiveType type, size_t vertex_start, size_t vertex_count,
                               size_t instance_count) = 0;
  virtual void end_encoding() = 0;
};

class BlitCommandEncoder {
 public:
  virtual ~BlitCommandEncoder() = default;
  // After completion the CPU sees what the GPU drew into the texture.
  virtual void synchronize_resource(const Texture& texture) = 0;
  virtual void end_encoding() = 0;
};

class Drawable;

class CommandBuffer {
 public:
  virtual ~CommandBuffer() = default;
  virtual std::unique_ptr<RenderCommandEncoder> render_command_encoder(
      const RenderPassDescriptor& descriptor) = 0;
  virtual std::unique_ptr<BlitCommandEncoder> blit_command_encoder() = 0;
  // Hands the drawable to its layer once the buffer's work is done. The
  // drawable must stay alive until commit() returns.
  virtual void present_drawable(Drawable& drawable) = 0;
  // Several committed buffers may be in flight; they run in commit order.
  // Once commit() returns, the buffers it read may be rewritten for the next.
  virtual void commit() = 0;
  // After it returns every write of this buffer is done and visible.
  virtual void wait_until_completed() = 0;
};

class CommandQueue {
 public:
  virtual ~CommandQueue() = default;
  virtual std::unique_ptr<CommandBuffer> command_buffer() = 0;
};

// The pixels of a presented drawable: BGRA8 rows, top row first.
struct PresentedFrame {
  const uint8_t* pixels = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t bytes_per_row = 0;
};

// One texture to draw into and present, handed out by a layer.
class Drawable {
 public:
  virtual ~Drawable() = default;
  virtual Texture& texture() = 0;
};

// What a window shows: hands out drawables of its drawable size and passes
// presented pixels to its presenter (set by the window layer glue).
class Layer {
 public:
  virtual ~Layer() = default;
  virtual void set_device(Device& device) = 0;
  virtual void set_pixel_format(PixelFormat format) = 0;
  virtual void set_presents_with_transaction(bool value) = 0;
  virtual void set_drawable_size(double width, double height) = 0;
  // nullptr when no drawable is available (no device or size set yet).
  virtual std::unique_ptr<Drawable> next_drawable() = 0;
  // Called on the device's thread, inside commit(), with the drawable's pixels.
  virtual void set_presenter(std::function<void(const PresentedFrame&)> presenter) = 0;
};

std::unique_ptr<Layer> new_layer();

class Device {
 public:
  virtual ~Device() = default;
  // The system default device, made current on the calling thread; nullptr
  // when there is none. EGL device platform first, Mesa surfaceless otherwise.
  static std::unique_ptr<Device> create_system_default();

  // `data` is static and not copied.
  virtual MakeResult<Library> new_library_with_data(std::span<const uint8_t> data) = 0;
  virtual MakeResult<RenderPipelineState> new_render_pipeline_state(
      const RenderPipelineDescriptor& descriptor) = 0;
  virtual std::unique_ptr<CommandQueue> new_command_queue() = 0;
  virtual std::unique_ptr<Buffer> new_buffer(size_t length, uint32_t options) = 0;
  // nullptr when the texture cannot be made.
  virtual std::unique_ptr<Texture> new_texture(const TextureDescriptor& descriptor) = 0;
};

}  // namespace morvane::gpu
