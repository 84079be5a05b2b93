// The GL backend's implementations of the GPU layer's objects. Internal to
// src/gpu/gl.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "gpu/gl/context.hpp"
#include "gpu/gpu.hpp"

namespace morvane::gpu::gl {

// Vertex buffer slots the shaders can read (0: the draw's record, 1: the
// viewport size) and fragment texture slots they can sample.
inline constexpr size_t kVertexBufferSlots = 2;
inline constexpr size_t kFragmentTextureSlots = 1;
// Texture units: fragment textures first, then the vertex buffers, the
// instance table and the layer array standing in for fragment texture 0.
inline constexpr GLint kFirstVertexBufferUnit = static_cast<GLint>(kFragmentTextureSlots);
inline constexpr GLint kInstanceTableUnit = kFirstVertexBufferUnit + static_cast<GLint>(kVertexBufferSlots);
inline constexpr GLint kLayerArrayUnit = kInstanceTableUnit + 1;

// Layers of the texture arrays that hold small A8Unorm textures: a texture
// goes into one when it is at most this size less one in both directions
// (the spare row and column repeat its edge, see resources.cpp). Powers of
// two, so that scaling texture coordinates into a layer is exact.
inline constexpr uint64_t kLayerSide = 128;
inline constexpr uint32_t kLayersPerArray = 256;

// Bytes of the GL store behind `bytes` bytes of a buffer the vertex stage
// reads. llvmpipe keys the vertex code it builds on two facts about each
// such buffer's size: whether it is a power of two, and whether its second
// byte is zero (a texture field it reads for buffers as well). Code for a
// new combination is built, tens of milliseconds, in the draw that first
// meets it: in the middle of a frame. Powers of two from 64 KiB up are one
// combination, the one the pipelines' warm-up meets.
inline size_t gl_store_bytes(size_t bytes) { return std::bit_ceil(std::max<size_t>(bytes, 65536)); }

// Whether the context's driver makes textures of this size.
inline bool within_texture_limit(const Context& context, const TextureDescriptor& descriptor) {
  const auto limit = static_cast<uint64_t>(std::max(context.max_texture_size, 0));
  return descriptor.width <= limit && descriptor.height <= limit;
}

// The CPU side of a buffer is plain memory; ranges reported modified are
// copied to the GL buffer when the next command buffer of the context is
// committed, which is when the layer's contract has the GPU read them (see
// commands.cpp). Shaders read the GL
// buffer as 32-bit words through a buffer texture, so records may sit at any
// 4-byte offset (uniform-buffer offsets would need a much larger alignment).
class GlBuffer final : public Buffer {
 public:
  GlBuffer(std::shared_ptr<Context> context, size_t length);
  ~GlBuffer() override;
  void* contents() override { return storage_.data(); }
  size_t length() const override { return length_; }
  void did_modify_range(size_t offset, size_t length) override;
  std::unique_ptr<Texture> new_texture(const TextureDescriptor&, size_t, size_t) override {
    return nullptr;
  }

  // Copies the modified range to the GPU. Called at commit.
  void flush();
  GLuint buffer_texture() const { return texture_; }

 private:
  std::shared_ptr<Context> context_;
  size_t length_;
  std::vector<uint8_t> storage_;  // length_ rounded up to whole words
  GLuint buffer_ = 0;
  GLuint texture_ = 0;
  size_t dirty_begin_ = 0;
  size_t dirty_end_ = 0;  // dirty_begin_ == dirty_end_: nothing pending
};

// Page-aligned bytes that the CPU and, where the driver takes them (see
// shared_memory.cpp), the driver both map: a shared buffer's storage and the
// pixels of textures laid over it, which keep it alive.
class SharedMemory {
 public:
  // `bytes` zero-filled, and capacity() at least that. With `for_driver`
  // the driver is given the bytes as a GL memory object. nullptr when no
  // memory can be mapped.
  static std::shared_ptr<SharedMemory> create(std::shared_ptr<Context> context, size_t bytes,
                                              bool for_driver);
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  ~SharedMemory();

  uint8_t* data() const;
  size_t capacity() const { return capacity_; }
  // 0 when the bytes are the CPU's alone.
  GLuint memory_object() const { return memory_object_; }
  // False until the CPU is first given the bytes (GlSharedBuffer::contents):
  // till then they are the zero fill.
  bool handed_out = false;

 private:
  explicit SharedMemory(std::shared_ptr<Context> context) : context_(std::move(context)) {}
  std::shared_ptr<Context> context_;
  uint8_t* mapping_ = nullptr;  // a page of the driver's header, then the bytes
  size_t mapped_bytes_ = 0;
  size_t capacity_ = 0;
  GLuint memory_object_ = 0;
};

// Whether textures laid over shared memory draw into it on this context's
// driver; asked once, then known.
bool shared_textures_work(const std::shared_ptr<Context>& context);

class GlSharedBuffer final : public Buffer {
 public:
  GlSharedBuffer(std::shared_ptr<Context> context, std::shared_ptr<SharedMemory> memory, size_t length);
  void* contents() override {
    memory_->handed_out = true;
    return memory_->data();
  }
  size_t length() const override { return length_; }
  void did_modify_range(size_t, size_t) override {}  // the GPU reads the same bytes
  std::unique_ptr<Texture> new_texture(const TextureDescriptor& descriptor, size_t offset,
                                       size_t bytes_per_row) override;

 private:
  std::shared_ptr<Context> context_;
  std::shared_ptr<SharedMemory> memory_;
  size_t length_;
};

class GlTexture final : public Texture {
 public:
  // Zero width or height gives a texture without pixels (no GL object):
  // drawing it covers nothing.
  GlTexture(std::shared_ptr<Context> context, const TextureDescriptor& descriptor);
  // A four-byte texture whose pixels are `memory`'s bytes, rows width * 4
  // bytes apart; without pixels when the driver refuses it.
  GlTexture(std::shared_ptr<Context> context, const TextureDescriptor& descriptor,
            std::shared_ptr<SharedMemory> memory);
  ~GlTexture() override;
  uint64_t width() const override { return width_; }
  uint64_t height() const override { return height_; }
  PixelFormat pixel_format() const override { return format_; }
  void replace_region(const Region& region, uint32_t mipmap_level, const void* bytes,
                      size_t bytes_per_row) override;
  void get_bytes(void* bytes, size_t bytes_per_row, const Region& region,
                 uint32_t mipmap_level) const override;

  // False for a texture without pixels.
  bool has_pixels() const { return id_ != 0 || layered_; }
  // The GL texture of its own: 0 for a layered texture or one without pixels.
  GLuint id() const { return id_; }
  // A layered texture is one layer of a texture array of the context
  // (kLayerSide square, its pixels at the layer's top-left corner).
  bool layered() const { return layered_; }
  GLuint array_texture() const;
  uint32_t layer() const { return layer_; }
  // The framebuffer with this texture as colour attachment 0, made on first use.
  GLuint framebuffer() const;
  // Clears every pixel to `colour` (GL's channel order) and waits until it is done.
  void clear_now(const float (&colour)[4]) const;

 private:
  bool region_fits(const Region& region, uint32_t mipmap_level) const;
  bool take_layer();
  void upload(uint64_t x, uint64_t y, uint64_t width, uint64_t height, const uint8_t* rows,
              size_t bytes_per_row);

  std::shared_ptr<Context> context_;
  uint64_t width_;
  uint64_t height_;
  PixelFormat format_;
  GLuint id_ = 0;
  bool layered_ = false;
  size_t array_index_ = 0;  // into the context's layer_arrays
  uint32_t layer_ = 0;
  mutable GLuint framebuffer_ = 0;
  std::shared_ptr<SharedMemory> memory_;  // released after the GL texture
};

// A compiled shader stage; shared by the library and the functions taken from it.
struct CompiledFunction {
  std::shared_ptr<Context> context;
  std::string name;
  GLenum stage = 0;  // GL_VERTEX_SHADER or GL_FRAGMENT_SHADER
  GLuint shader = 0;
  ~CompiledFunction();
};

class GlFunction final : public Function {
 public:
  explicit GlFunction(std::shared_ptr<const CompiledFunction> compiled)
      : compiled_(std::move(compiled)) {}
  const std::string& name() const override { return compiled_->name; }
  const CompiledFunction& compiled() const { return *compiled_; }

 private:
  std::shared_ptr<const CompiledFunction> compiled_;
};

class GlLibrary final : public Library {
 public:
  explicit GlLibrary(std::map<std::string, std::shared_ptr<const CompiledFunction>, std::less<>> functions)
      : functions_(std::move(functions)) {}
  std::unique_ptr<Function> new_function_with_name(std::string_view name) override;

 private:
  std::map<std::string, std::shared_ptr<const CompiledFunction>, std::less<>> functions_;
};

// Parses the library data and compiles its functions.
MakeResult<Library> make_library(const std::shared_ptr<Context>& context,
                                 std::span<const uint8_t> data);

class GlPipeline final : public RenderPipelineState {
 public:
  GlPipeline(std::shared_ptr<Context> context, GLuint program,
             const RenderPipelineColorAttachmentDescriptor& attachment);
  ~GlPipeline() override;

  // Program, blending and sampler units; the caller binds the resources.
  void apply() const;
  GLuint program() const { return program_; }
  // Uniforms the replay sets per draw; -1 when the program does not use one.
  GLint vertex_buffer_1_offset_location() const { return offset_1_location_; }
  GLint instance_base_location() const { return instance_base_location_; }
  // Whether the fragment stage samples fragment texture 0.
  bool samples_texture() const { return samples_texture_; }

 private:
  std::shared_ptr<Context> context_;
  GLuint program_;
  RenderPipelineColorAttachmentDescriptor attachment_;
  GLint offset_1_location_ = -1;
  GLint instance_base_location_ = -1;
  bool samples_texture_ = false;
};

// Draws once with `pipeline` for every kind of fragment texture a draw can
// bind, into a target of one pixel: a software driver builds its code for a
// pipeline's state on the first draw, which would otherwise fall into the
// first frame that uses it.
void warm_pipeline(const std::shared_ptr<Context>& context, const GlPipeline& pipeline);

MakeResult<RenderPipelineState> make_pipeline(const std::shared_ptr<Context>& context,
                                              const RenderPipelineDescriptor& descriptor);

// Drawables of a layer: a texture of the layer's device and size, and the
// presenter its pixels go to.
class PresentTarget {
 public:
  virtual ~PresentTarget() = default;
  virtual GlTexture& present_texture() = 0;
  virtual void present() = 0;
};

std::unique_ptr<CommandQueue> make_command_queue(std::shared_ptr<Context> context);

class GlDevice final : public Device {
 public:
  explicit GlDevice(std::shared_ptr<Context> context) : context_(std::move(context)) {}
  MakeResult<Library> new_library_with_data(std::span<const uint8_t> data) override;
  MakeResult<RenderPipelineState> new_render_pipeline_state(
      const RenderPipelineDescriptor& descriptor) override;
  std::unique_ptr<CommandQueue> new_command_queue() override;
  std::unique_ptr<Buffer> new_buffer(size_t length, uint32_t options) override;
  std::unique_ptr<Texture> new_texture(const TextureDescriptor& descriptor) override;

  const std::shared_ptr<Context>& context() const { return context_; }

 private:
  std::shared_ptr<Context> context_;
};

}  // namespace morvane::gpu::gl
