// The GL backend's implementations of the GPU layer's objects. Internal to
// src/gpu/gl.
#pragma once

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
// Texture units: fragment textures first, then the vertex buffers.
inline constexpr GLint kFirstVertexBufferUnit = static_cast<GLint>(kFragmentTextureSlots);

// The CPU side of a buffer is plain memory; ranges reported modified are
// copied to the GL buffer when the next command buffer of the context is
// committed, which is when Metal's GPU would read them. Shaders read the GL
// buffer as 32-bit words through a buffer texture, so records may sit at any
// 4-byte offset (uniform-buffer offsets would need a much larger alignment).
class GlBuffer final : public Buffer {
 public:
  GlBuffer(std::shared_ptr<Context> context, size_t length);
  ~GlBuffer() override;
  void* contents() override { return storage_.data(); }
  size_t length() const override { return length_; }
  void did_modify_range(size_t offset, size_t length) override;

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

class GlTexture final : public Texture {
 public:
  // Zero width or height gives a texture without pixels (no GL object):
  // drawing it covers nothing.
  GlTexture(std::shared_ptr<Context> context, const TextureDescriptor& descriptor);
  ~GlTexture() override;
  uint64_t width() const override { return width_; }
  uint64_t height() const override { return height_; }
  PixelFormat pixel_format() const override { return format_; }
  void replace_region(const Region& region, uint32_t mipmap_level, const void* bytes,
                      size_t bytes_per_row) override;
  void get_bytes(void* bytes, size_t bytes_per_row, const Region& region,
                 uint32_t mipmap_level) const override;

  GLuint id() const { return id_; }
  // The framebuffer with this texture as colour attachment 0, made on first use.
  GLuint framebuffer() const;

 private:
  bool region_fits(const Region& region, uint32_t mipmap_level) const;

  std::shared_ptr<Context> context_;
  uint64_t width_;
  uint64_t height_;
  PixelFormat format_;
  GLuint id_ = 0;
  mutable GLuint framebuffer_ = 0;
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

// Parses the library data and compiles its functions; nullptr and `error` on failure.
std::unique_ptr<Library> make_library(const std::shared_ptr<Context>& context,
                                      std::span<const uint8_t> data, std::string* error);

class GlPipeline final : public RenderPipelineState {
 public:
  GlPipeline(std::shared_ptr<Context> context, GLuint program,
             const RenderPipelineColorAttachmentDescriptor& attachment);
  ~GlPipeline() override;

  // Program, blending and sampler units; the caller binds the resources.
  void apply() const;
  GLuint program() const { return program_; }
  GLint vertex_buffer_offset_location(size_t slot) const { return offset_locations_[slot]; }

 private:
  std::shared_ptr<Context> context_;
  GLuint program_;
  RenderPipelineColorAttachmentDescriptor attachment_;
  GLint offset_locations_[kVertexBufferSlots] = {-1, -1};
};

std::unique_ptr<RenderPipelineState> make_pipeline(const std::shared_ptr<Context>& context,
                                                   const RenderPipelineDescriptor& descriptor,
                                                   std::string* error);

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
  std::unique_ptr<Library> new_library_with_data(std::span<const uint8_t> data,
                                                 std::string* error) override;
  std::unique_ptr<RenderPipelineState> new_render_pipeline_state(
      const RenderPipelineDescriptor& descriptor, std::string* error) override;
  std::unique_ptr<CommandQueue> new_command_queue() override;
  std::unique_ptr<Buffer> new_buffer(size_t length, uint32_t options) override;
  std::unique_ptr<Texture> new_texture(const TextureDescriptor& descriptor) override;

  const std::shared_ptr<Context>& context() const { return context_; }

 private:
  std::shared_ptr<Context> context_;
};

}  // namespace morvane::gpu::gl
