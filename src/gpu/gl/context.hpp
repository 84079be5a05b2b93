// One EGL display connection and OpenGL context without any window. Internal
// to the GL backend: only src/gpu/gl includes GL or EGL headers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

namespace morvane::gpu::gl {

// GL_HANDLE_TYPE_OPAQUE_FD_EXT
inline constexpr GLenum kHandleTypeOpaqueFd = 0x9586;

class GlBuffer;

// Owns one context. Every GL object of the backend keeps a shared_ptr to the
// context it was made in, so the context is destroyed only after the last of
// them; all of them live on the thread that made the context.
class Context {
 public:
  // A new OpenGL 3.3 (or later) core context, current on the calling thread.
  // Tries every EGL device (hardware ones first), then Mesa's surfaceless
  // platform. nullptr when none works.
  static std::shared_ptr<Context> create();

  Context(EGLDisplay display, EGLContext context) : display_(display), context_(context) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Makes this context current on the calling thread if it is not already;
  // every GL call of the backend goes through here first, so several devices
  // on one thread (tests) do not draw into each other.
  void make_current() const;

  // An empty vertex array: core profiles draw only with one bound.
  GLuint empty_vertex_array = 0;
  // The one sampler of the shader library (see library.cpp).
  GLuint sampler = 0;
  GLint max_texture_size = 0;
  // Buffers with bytes reported modified since the last commit.
  std::vector<GlBuffer*> dirty_buffers;
  // The per-instance table of the draws of one commit (commands.cpp), read
  // by the vertex stage as a buffer texture of four 32-bit words a texel.
  GLuint instance_buffer = 0;
  GLuint instance_texture = 0;
  // Texture arrays whose layers hold small A8Unorm textures (resources.cpp):
  // draws that sample different ones can then share one instanced draw.
  struct LayerArray {
    GLuint texture = 0;
    std::vector<uint32_t> free_layers;
  };
  std::vector<LayerArray> layer_arrays;
  // GL_EXT_memory_object(_fd), which the core header lacks; set by
  // shared_textures_work (shared_memory.cpp), as is shared_textures
  // (-1: not yet known, 0: no, 1: textures over shared memory work).
  struct MemoryObjectCalls {
    void(APIENTRYP create)(GLsizei count, GLuint* memory_objects) = nullptr;
    void(APIENTRYP destroy)(GLsizei count, const GLuint* memory_objects) = nullptr;
    void(APIENTRYP import_fd)(GLuint memory, GLuint64 size, GLenum handle_type, GLint fd) = nullptr;
    void(APIENTRYP storage_2d)(GLenum target, GLsizei levels, GLenum internal_format, GLsizei width,
                               GLsizei height, GLuint memory, GLuint64 offset) = nullptr;
  };
  MemoryObjectCalls memory_objects;
  int shared_textures = -1;

 private:
  EGLDisplay display_;
  EGLContext context_;
};

}  // namespace morvane::gpu::gl
