// Shared buffers of the GL backend: memory the CPU and the driver both map,
// so that a card channel's frame is drawn straight into the bytes the card
// then reads, with no read-back between.
//
// GL takes memory from outside only as a memory object imported from a file
// descriptor, and what such a descriptor must hold is the driver's own
// affair. Mesa's llvmpipe maps a memfd that starts with a header: the
// file's size, the offset of the bytes, and the first 16 bytes of the SHA-1
// of the driver's id (below), with the offset repeated in the word before
// the bytes. That is only llvmpipe's habit, so the backend tries it on
// llvmpipe only, and only after a probe has shown that a texture over such
// memory draws into it (shared_textures_work). Everywhere else a shared
// buffer is plain memory and makes no textures: callers then read back.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "gpu/gl/objects.hpp"

namespace morvane::gpu::gl {
namespace {

constexpr size_t kPageBytes = 4096;
// llvmpipe's driver id is "llvmpipe" followed by Mesa's git revision, which
// a release build leaves empty: SHA-1("llvmpipe") = 6cb9ee07 4a0bad7b ...
constexpr uint8_t kDriverIdDigest[16] = {0x6c, 0xb9, 0xee, 0x07, 0x4a, 0x0b, 0xad, 0x7b,
                                         0x01, 0x2e, 0x1b, 0xe9, 0x69, 0x7e, 0x53, 0x0f};
// The driver rounds a texture's height up to a multiple of four rows; the
// slack past the buffer's own bytes covers that for rows up to 16 KiB.
constexpr size_t kSlackBytes = 64 * 1024;

struct DriverHeader {
  size_t file_bytes;
  size_t offset;
  uint8_t id_digest[16];
};
static_assert(sizeof(DriverHeader) + sizeof(size_t) <= kPageBytes);

size_t round_up(size_t bytes, size_t unit) { return (bytes + unit - 1) / unit * unit; }

bool is_llvmpipe() {
  const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  return renderer != nullptr && std::string_view(renderer).starts_with("llvmpipe");
}

bool has_gl_extension(std::string_view name) {
  GLint count = 0;
  glGetIntegerv(GL_NUM_EXTENSIONS, &count);
  for (GLint i = 0; i < count; ++i) {
    const auto* extension = reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
    if (extension != nullptr && name == extension) {
      return true;
    }
  }
  return false;
}

// A texture of 16 x 4 over shared memory, cleared to green by the driver:
// every pixel must then be green in the CPU's view, rows 64 bytes apart.
bool probe(const std::shared_ptr<Context>& context) {
  constexpr uint64_t kWidth = 16;
  constexpr uint64_t kHeight = 4;
  auto memory = SharedMemory::create(context, kWidth * kHeight * 4, true);
  if (!memory || memory->memory_object() == 0) {
    return false;
  }
  while (glGetError() != GL_NO_ERROR) {
  }
  bool drawn = false;
  {
    GlTexture texture(context, {kWidth, kHeight, PixelFormat::RGBA8Unorm}, memory);
    if (texture.has_pixels()) {
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, texture.framebuffer());
      drawn = glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
      if (drawn) {
        texture.clear_now({0.0f, 1.0f, 0.0f, 1.0f});
      }
    }
  }
  if (!drawn || glGetError() != GL_NO_ERROR) {
    return false;
  }
  const uint8_t green[4] = {0, 255, 0, 255};
  for (uint64_t pixel = 0; pixel < kWidth * kHeight; ++pixel) {
    if (std::memcmp(memory->data() + pixel * 4, green, 4) != 0) {
      return false;
    }
  }
  return true;
}

template <class Call>
void load(Call& call, const char* name) {
  call = reinterpret_cast<Call>(eglGetProcAddress(name));
}

}  // namespace

bool shared_textures_work(const std::shared_ptr<Context>& context) {
  if (context->shared_textures < 0) {
    context->make_current();
    auto& calls = context->memory_objects;
    load(calls.create, "glCreateMemoryObjectsEXT");
    load(calls.destroy, "glDeleteMemoryObjectsEXT");
    load(calls.import_fd, "glImportMemoryFdEXT");
    load(calls.storage_2d, "glTexStorageMem2DEXT");
    const bool callable = calls.create != nullptr && calls.destroy != nullptr &&
                          calls.import_fd != nullptr && calls.storage_2d != nullptr;
    // Decided before the probe, which makes shared memory itself.
    context->shared_textures = 0;
    if (callable && is_llvmpipe() && has_gl_extension("GL_EXT_memory_object_fd")) {
      context->shared_textures = probe(context) ? 1 : 0;
    }
  }
  return context->shared_textures == 1;
}

std::shared_ptr<SharedMemory> SharedMemory::create(std::shared_ptr<Context> context, size_t bytes,
                                                   bool for_driver) {
  auto memory = std::shared_ptr<SharedMemory>(new SharedMemory(std::move(context)));
  memory->capacity_ = round_up(std::max<size_t>(bytes, 1), kPageBytes) + kSlackBytes;
  memory->mapped_bytes_ = kPageBytes + memory->capacity_;
  const int fd = for_driver ? memfd_create("morvane frame", MFD_CLOEXEC) : -1;
  if (fd >= 0 && ftruncate(fd, static_cast<off_t>(memory->mapped_bytes_)) == 0) {
    void* mapped =
        mmap(nullptr, memory->mapped_bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (mapped != MAP_FAILED) {
      memory->mapping_ = static_cast<uint8_t*>(mapped);
      DriverHeader header{memory->mapped_bytes_, kPageBytes, {}};
      std::memcpy(header.id_digest, kDriverIdDigest, sizeof header.id_digest);
      std::memcpy(memory->mapping_, &header, sizeof header);
      std::memcpy(memory->mapping_ + kPageBytes - sizeof(size_t), &header.offset, sizeof(size_t));
      // GL owns the descriptor from here on and closes it.
      auto& calls = memory->context_->memory_objects;
      memory->context_->make_current();
      calls.create(1, &memory->memory_object_);
      calls.import_fd(memory->memory_object_, memory->mapped_bytes_, kHandleTypeOpaqueFd, fd);
      return memory;
    }
  }
  if (fd >= 0) {
    close(fd);
  }
  // The CPU's alone: same layout, so that data() is page aligned either way.
  void* mapped =
      mmap(nullptr, memory->mapped_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    return nullptr;
  }
  memory->mapping_ = static_cast<uint8_t*>(mapped);
  return memory;
}

SharedMemory::~SharedMemory() {
  if (memory_object_ != 0) {
    context_->make_current();
    context_->memory_objects.destroy(1, &memory_object_);
  }
  if (mapping_ != nullptr) {
    munmap(mapping_, mapped_bytes_);
  }
}

uint8_t* SharedMemory::data() const { return mapping_ + kPageBytes; }

// --- Shared buffer ----------------------------------------------------------

GlSharedBuffer::GlSharedBuffer(std::shared_ptr<Context> context, std::shared_ptr<SharedMemory> memory,
                               size_t length)
    : context_(std::move(context)), memory_(std::move(memory)), length_(length) {}

std::unique_ptr<Texture> GlSharedBuffer::new_texture(const TextureDescriptor& descriptor, size_t offset,
                                                     size_t bytes_per_row) {
  // What the driver's own layout gives (see the probe): 4-byte pixels, rows
  // of whole cache lines with no gap, the bytes' start, and room for the
  // rows it rounds the height up to.
  // The size limit first, so that the products below cannot overflow.
  if (!within_texture_limit(*context_, descriptor)) {
    return nullptr;
  }
  const bool four_bytes = descriptor.pixel_format != PixelFormat::A8Unorm;
  if (memory_->memory_object() == 0 || !four_bytes || offset != 0 || descriptor.width == 0 ||
      descriptor.height == 0 || bytes_per_row != descriptor.width * 4 || bytes_per_row % 64 != 0 ||
      round_up(descriptor.height, 4) * bytes_per_row > memory_->capacity() ||
      descriptor.width * descriptor.height * 4 > length_) {
    return nullptr;
  }
  auto texture = std::make_unique<GlTexture>(context_, descriptor, memory_);
  if (!texture->has_pixels()) {
    return nullptr;
  }
  // The driver maps the bytes on its own, and the first frame drawn would
  // fault in that mapping page by page (14 ms for a 1080p frame here), so
  // the driver writes every pixel once now, keeping the bytes as they are
  // (a read would map the pages without making them writable): bytes the
  // CPU has not been given are the zero fill, which a clear to zero writes
  // again; others are uploaded from the CPU's own view of the same pages.
  if (!memory_->handed_out) {
    texture->clear_now({0.0f, 0.0f, 0.0f, 0.0f});
  } else {
    texture->replace_region({{0, 0, 0}, {descriptor.width, descriptor.height, 1}}, 0, memory_->data(),
                            bytes_per_row);
  }
  return texture;
}

}  // namespace morvane::gpu::gl
