// Device, buffers and textures of the GL backend.
//
// Texture rows: GL numbers rows from the bottom, the GPU layer from the top.
// Both are only indices: GL row r holds the layer's row r, so uploads and
// read-backs copy rows unchanged, texture coordinate t = 0 is the top row, and
// a framebuffer's window y equals the layer's y. The one place where the two
// conventions meet is clip space, which the vertex stage flips (library.cpp).
//
// BGRA8Unorm: GL drivers keep RGBA8 in R, G, B, A order, so reading BGRA
// back means a swizzling copy of every pixel. Instead a BGRA texture is an
// RGBA8 texture holding the bytes in BGRA order: its GL "red" channel is
// blue. Uploads and read-backs are then plain copies; sampling swaps the
// channels back with a texture swizzle, and pipelines that draw into BGRA
// swap their output (library.cpp), as does a clear (commands.cpp).
#include <algorithm>
#include <cstring>
#include <vector>

#include "gpu/gl/objects.hpp"

namespace morvane::gpu::gl {
namespace {

struct FormatInfo {
  GLint internal_format;
  GLenum format;
  size_t bytes_per_pixel;
};

FormatInfo format_info(PixelFormat format) {
  switch (format) {
    case PixelFormat::A8Unorm:
      return {GL_R8, GL_RED, 1};
    case PixelFormat::RGBA8Unorm:
      return {GL_RGBA8, GL_RGBA, 4};
    case PixelFormat::BGRA8Unorm:
      break;
  }
  return {GL_RGBA8, GL_RGBA, 4};  // bytes in B, G, R, A order, see above
}

// One mip level, and the swizzle that makes the layer's formats sample as
// they should: A8 as (0, 0, 0, a), where GL gives (a, 0, 0, 1); BGRA's
// channels back in order (see above). For the texture bound to `target`.
void set_texture_parameters(GLenum target, PixelFormat format) {
  glTexParameteri(target, GL_TEXTURE_MAX_LEVEL, 0);
  if (format == PixelFormat::A8Unorm) {
    const GLint swizzle[] = {GL_ZERO, GL_ZERO, GL_ZERO, GL_RED};
    glTexParameteriv(target, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
  } else if (format == PixelFormat::BGRA8Unorm) {
    const GLint swizzle[] = {GL_BLUE, GL_GREEN, GL_RED, GL_ALPHA};
    glTexParameteriv(target, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
  }
}

}  // namespace

MakeResult<Library> GlDevice::new_library_with_data(std::span<const uint8_t> data) {
  return make_library(context_, data);
}

MakeResult<RenderPipelineState> GlDevice::new_render_pipeline_state(
    const RenderPipelineDescriptor& descriptor) {
  return make_pipeline(context_, descriptor);
}

std::unique_ptr<CommandQueue> GlDevice::new_command_queue() { return make_command_queue(context_); }

std::unique_ptr<Buffer> GlDevice::new_buffer(size_t length, uint32_t options) {
  if (options == kResourceStorageModeShared) {
    auto memory = SharedMemory::create(context_, length, shared_textures_work(context_));
    if (!memory) {
      return nullptr;
    }
    return std::make_unique<GlSharedBuffer>(context_, std::move(memory), length);
  }
  // Any other mode behaves as a managed one.
  return std::make_unique<GlBuffer>(context_, length);
}

std::unique_ptr<Texture> GlDevice::new_texture(const TextureDescriptor& descriptor) {
  if (!within_texture_limit(*context_, descriptor)) {
    return nullptr;
  }
  auto texture = std::make_unique<GlTexture>(context_, descriptor);
  if (descriptor.width > 0 && descriptor.height > 0 && !texture->has_pixels()) {
    return nullptr;
  }
  return texture;
}

// --- Buffer ---------------------------------------------------------------

GlBuffer::GlBuffer(std::shared_ptr<Context> context, size_t length)
    : context_(std::move(context)), length_(length), storage_(std::max<size_t>((length + 3) / 4, 1) * 4) {
  context_->make_current();
  glGenBuffers(1, &buffer_);
  glBindBuffer(GL_TEXTURE_BUFFER, buffer_);
  glBufferData(GL_TEXTURE_BUFFER, static_cast<GLsizeiptr>(gl_store_bytes(storage_.size())), nullptr,
               GL_DYNAMIC_DRAW);
  glBufferSubData(GL_TEXTURE_BUFFER, 0, static_cast<GLsizeiptr>(storage_.size()), storage_.data());
  glGenTextures(1, &texture_);
  glBindTexture(GL_TEXTURE_BUFFER, texture_);
  glTexBuffer(GL_TEXTURE_BUFFER, GL_R32UI, buffer_);
  glBindTexture(GL_TEXTURE_BUFFER, 0);
  glBindBuffer(GL_TEXTURE_BUFFER, 0);
}

GlBuffer::~GlBuffer() {
  context_->make_current();
  auto& dirty = context_->dirty_buffers;
  dirty.erase(std::remove(dirty.begin(), dirty.end(), this), dirty.end());
  glDeleteTextures(1, &texture_);
  glDeleteBuffers(1, &buffer_);
}

void GlBuffer::did_modify_range(size_t offset, size_t length) {
  if (offset >= length_ || length == 0) {
    return;
  }
  const size_t end = offset + std::min(length, length_ - offset);
  if (dirty_begin_ == dirty_end_) {
    dirty_begin_ = offset;
    dirty_end_ = end;
    context_->dirty_buffers.push_back(this);
  } else {
    dirty_begin_ = std::min(dirty_begin_, offset);
    dirty_end_ = std::max(dirty_end_, end);
  }
}

void GlBuffer::flush() {
  if (dirty_begin_ == dirty_end_) {
    return;
  }
  glBindBuffer(GL_TEXTURE_BUFFER, buffer_);
  glBufferSubData(GL_TEXTURE_BUFFER, static_cast<GLintptr>(dirty_begin_),
                  static_cast<GLsizeiptr>(dirty_end_ - dirty_begin_), storage_.data() + dirty_begin_);
  glBindBuffer(GL_TEXTURE_BUFFER, 0);
  dirty_begin_ = dirty_end_ = 0;
}

// --- Texture --------------------------------------------------------------

GlTexture::GlTexture(std::shared_ptr<Context> context, const TextureDescriptor& descriptor)
    : context_(std::move(context)),
      width_(descriptor.width),
      height_(descriptor.height),
      format_(descriptor.pixel_format) {
  if (width_ == 0 || height_ == 0) {
    return;
  }
  context_->make_current();
  if (format_ == PixelFormat::A8Unorm && width_ < kLayerSide && height_ < kLayerSide && take_layer()) {
    return;
  }
  const FormatInfo info = format_info(format_);
  while (glGetError() != GL_NO_ERROR) {
    // Older flags would be taken for this allocation's below.
  }
  glGenTextures(1, &id_);
  glBindTexture(GL_TEXTURE_2D, id_);
  glTexImage2D(GL_TEXTURE_2D, 0, info.internal_format, static_cast<GLsizei>(width_),
               static_cast<GLsizei>(height_), 0, info.format, GL_UNSIGNED_BYTE, nullptr);
  set_texture_parameters(GL_TEXTURE_2D, format_);
  glBindTexture(GL_TEXTURE_2D, 0);
  if (glGetError() == GL_OUT_OF_MEMORY) {
    glDeleteTextures(1, &id_);
    id_ = 0;
  }
}

GlTexture::GlTexture(std::shared_ptr<Context> context, const TextureDescriptor& descriptor,
                     std::shared_ptr<SharedMemory> memory)
    : context_(std::move(context)),
      width_(descriptor.width),
      height_(descriptor.height),
      format_(descriptor.pixel_format),
      memory_(std::move(memory)) {
  if (width_ == 0 || height_ == 0 || format_ == PixelFormat::A8Unorm || memory_->memory_object() == 0) {
    memory_.reset();
    return;
  }
  context_->make_current();
  while (glGetError() != GL_NO_ERROR) {
  }
  glGenTextures(1, &id_);
  glBindTexture(GL_TEXTURE_2D, id_);
  context_->memory_objects.storage_2d(GL_TEXTURE_2D, 1, GL_RGBA8, static_cast<GLsizei>(width_),
                                      static_cast<GLsizei>(height_), memory_->memory_object(), 0);
  set_texture_parameters(GL_TEXTURE_2D, format_);
  glBindTexture(GL_TEXTURE_2D, 0);
  if (glGetError() != GL_NO_ERROR) {
    glDeleteTextures(1, &id_);
    id_ = 0;
    memory_.reset();
  }
}

// Small coverage textures (glyphs) live in layers of texture arrays, so that
// the draws of a line of text, each with its own texture, can be one draw.
// Sampling a layer gives exactly what sampling a texture of its own would:
// texture coordinates are scaled by size / kLayerSide, a power of two, so the
// sampler lands on the same texel positions with the same weights; and the
// layer's spare column and row right of and below the texture repeat its
// last column and row, which is what clamping to the edge of a texture of
// its own would fetch there.
bool GlTexture::take_layer() {
  auto& arrays = context_->layer_arrays;
  size_t index = 0;
  while (index < arrays.size() && arrays[index].free_layers.empty()) {
    ++index;
  }
  if (index == arrays.size()) {
    while (glGetError() != GL_NO_ERROR) {
    }
    Context::LayerArray array;
    glGenTextures(1, &array.texture);
    glBindTexture(GL_TEXTURE_2D_ARRAY, array.texture);
    glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_R8, static_cast<GLsizei>(kLayerSide),
                 static_cast<GLsizei>(kLayerSide), static_cast<GLsizei>(kLayersPerArray), 0, GL_RED,
                 GL_UNSIGNED_BYTE, nullptr);
    set_texture_parameters(GL_TEXTURE_2D_ARRAY, PixelFormat::A8Unorm);
    glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
    if (glGetError() == GL_OUT_OF_MEMORY) {
      glDeleteTextures(1, &array.texture);
      return false;
    }
    for (uint32_t layer = kLayersPerArray; layer > 0; --layer) {
      array.free_layers.push_back(layer - 1);
    }
    arrays.push_back(std::move(array));
  }
  layered_ = true;
  array_index_ = index;
  layer_ = arrays[index].free_layers.back();
  arrays[index].free_layers.pop_back();
  // A layer given up by an earlier texture still holds its pixels.
  const std::vector<uint8_t> zeros((width_ + 1) * (height_ + 1), 0);
  upload(0, 0, width_ + 1, height_ + 1, zeros.data(), width_ + 1);
  return true;
}

GLuint GlTexture::array_texture() const {
  return layered_ ? context_->layer_arrays[array_index_].texture : 0;
}

GlTexture::~GlTexture() {
  if (!has_pixels()) {
    return;
  }
  context_->make_current();
  if (framebuffer_ != 0) {
    glDeleteFramebuffers(1, &framebuffer_);
  }
  if (layered_) {
    context_->layer_arrays[array_index_].free_layers.push_back(layer_);
  } else {
    glDeleteTextures(1, &id_);
  }
}

GLuint GlTexture::framebuffer() const {
  if (framebuffer_ == 0 && has_pixels()) {
    glGenFramebuffers(1, &framebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    if (layered_) {
      glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, array_texture(), 0,
                                static_cast<GLint>(layer_));
    } else {
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, id_, 0);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  return framebuffer_;
}

void GlTexture::clear_now(const float (&colour)[4]) const {
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffer());
  glViewport(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_));
  glClearColor(colour[0], colour[1], colour[2], colour[3]);
  glClear(GL_COLOR_BUFFER_BIT);
  glFinish();
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

bool GlTexture::region_fits(const Region& region, uint32_t mipmap_level) const {
  return has_pixels() && mipmap_level == 0 && region.size.width > 0 && region.size.height > 0 &&
         region.origin.z == 0 && region.size.depth == 1 && region.origin.x <= width_ &&
         region.size.width <= width_ - region.origin.x && region.origin.y <= height_ &&
         region.size.height <= height_ - region.origin.y;
}

// Rows of bytes_per_row bytes, a whole number of pixels, into the texture or
// its layer.
void GlTexture::upload(uint64_t x, uint64_t y, uint64_t width, uint64_t height, const uint8_t* rows,
                       size_t bytes_per_row) {
  const FormatInfo info = format_info(format_);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(bytes_per_row / info.bytes_per_pixel));
  if (layered_) {
    glBindTexture(GL_TEXTURE_2D_ARRAY, array_texture());
    glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, static_cast<GLint>(x), static_cast<GLint>(y),
                    static_cast<GLint>(layer_), static_cast<GLsizei>(width), static_cast<GLsizei>(height),
                    1, info.format, GL_UNSIGNED_BYTE, rows);
    glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
  } else {
    glBindTexture(GL_TEXTURE_2D, id_);
    glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(x), static_cast<GLint>(y),
                    static_cast<GLsizei>(width), static_cast<GLsizei>(height), info.format,
                    GL_UNSIGNED_BYTE, rows);
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

void GlTexture::replace_region(const Region& region, uint32_t mipmap_level, const void* bytes,
                               size_t bytes_per_row) {
  const FormatInfo info = format_info(format_);
  if (!region_fits(region, mipmap_level) || bytes == nullptr ||
      bytes_per_row < region.size.width * info.bytes_per_pixel) {
    return;
  }
  context_->make_current();
  const auto* rows = static_cast<const uint8_t*>(bytes);
  const uint64_t x = region.origin.x;
  const uint64_t y = region.origin.y;
  const uint64_t width = region.size.width;
  const uint64_t height = region.size.height;
  if (bytes_per_row % info.bytes_per_pixel == 0) {
    upload(x, y, width, height, rows, bytes_per_row);
  } else {
    for (uint64_t row = 0; row < height; ++row) {
      upload(x, y + row, width, 1, rows + row * bytes_per_row, width * info.bytes_per_pixel);
    }
  }
  if (!layered_) {
    return;
  }
  // The spare column and row repeat the last ones (see take_layer); layered
  // textures are one byte a pixel.
  const bool last_column = x + width == width_;
  const bool last_row = y + height == height_;
  if (last_column) {
    std::vector<uint8_t> column(height);
    for (uint64_t row = 0; row < height; ++row) {
      column[row] = rows[row * bytes_per_row + width - 1];
    }
    upload(width_, y, 1, height, column.data(), 1);
  }
  if (last_row) {
    upload(x, height_, width, 1, rows + (height - 1) * bytes_per_row, width);
  }
  if (last_column && last_row) {
    upload(width_, height_, 1, 1, rows + (height - 1) * bytes_per_row + width - 1, 1);
  }
}

void GlTexture::get_bytes(void* bytes, size_t bytes_per_row, const Region& region,
                          uint32_t mipmap_level) const {
  const FormatInfo info = format_info(format_);
  if (!region_fits(region, mipmap_level) || bytes == nullptr ||
      bytes_per_row < region.size.width * info.bytes_per_pixel) {
    return;
  }
  context_->make_current();
  auto* rows = static_cast<uint8_t*>(bytes);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer());
  if (bytes_per_row % info.bytes_per_pixel == 0) {
    glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(bytes_per_row / info.bytes_per_pixel));
    glReadPixels(static_cast<GLint>(region.origin.x), static_cast<GLint>(region.origin.y),
                 static_cast<GLsizei>(region.size.width), static_cast<GLsizei>(region.size.height),
                 info.format, GL_UNSIGNED_BYTE, rows);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  } else {
    for (uint64_t row = 0; row < region.size.height; ++row) {
      glReadPixels(static_cast<GLint>(region.origin.x), static_cast<GLint>(region.origin.y + row),
                   static_cast<GLsizei>(region.size.width), 1, info.format, GL_UNSIGNED_BYTE,
                   rows + row * bytes_per_row);
    }
  }
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

}  // namespace morvane::gpu::gl

namespace morvane::gpu {

std::unique_ptr<Device> Device::create_system_default() {
  auto context = gl::Context::create();
  if (!context) {
    return nullptr;
  }
  return std::make_unique<gl::GlDevice>(std::move(context));
}

}  // namespace morvane::gpu
