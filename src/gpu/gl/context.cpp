/*
 * Sets up a windowless OpenGL 3.3 core context through EGL and tracks which context is current on
 * each thread. Context::create tries one display after another with try_display, which initialises
 * the display, makes a context current on it and then creates the GL objects the backend shares;
 * the first success is returned. A thread-local record of the current context lets make_current
 * skip needless EGL calls, so it has to be updated wherever eglMakeCurrent is called. The
 * destructor needs its context current to delete GL objects and leaves the thread with none.
 */
#include "gpu/gl/context.hpp"

#include <cstring>
#include <set>
#include <mutex>
#include <string_view>
#include <vector>

#include "gpu/gl/driver_affinity.hpp"

namespace morvane::gpu::gl {
namespace {

// Displays are initialised once and never terminated: eglTerminate would end
// the contexts of every other thread on the same display, and terminating
// unloads the driver, whose allocations then look like leaks of unknown code.
std::mutex g_display_mutex;
std::set<EGLDisplay> g_initialised_displays;

thread_local EGLContext t_current = EGL_NO_CONTEXT;

// Compares whole space-separated words, since a substring search would also accept a longer name
// that merely contains the wanted one. A null list, which eglQueryString returns on failure,
// counts as empty.
bool has_extension(const char* list, std::string_view name) {
  if (list == nullptr) {
    return false;
  }
  std::string_view rest(list);
  while (!rest.empty()) {
    const size_t end = rest.find(' ');
    if (rest.substr(0, end) == name) {
      return true;
    }
    if (end == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(end + 1);
  }
  return false;
}

// A display that fails is not recorded, so a later call tries it again.
bool initialise_display(EGLDisplay display) {
  std::lock_guard lock(g_display_mutex);
  if (g_initialised_displays.contains(display)) {
    return true;
  }
  EGLint major = 0;
  EGLint minor = 0;
  if (eglInitialize(display, &major, &minor) != EGL_TRUE) {
    return false;
  }
  g_initialised_displays.insert(display);
  return true;
}

// A 3.3-core context on `display`, current on this thread, or nullptr.
std::shared_ptr<Context> try_display(EGLDisplay display) {
  if (display == EGL_NO_DISPLAY || !initialise_display(display)) {
    return nullptr;
  }
  const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
  // The context is made current without surfaces below, which needs this extension. eglBindAPI
  // sets the API for the calling thread; without it eglCreateContext would go by the default,
  // OpenGL ES.
  if (!has_extension(extensions, "EGL_KHR_surfaceless_context") ||
      eglBindAPI(EGL_OPENGL_API) != EGL_TRUE) {
    return nullptr;
  }
  EGLConfig config = EGL_NO_CONFIG_KHR;
  if (!has_extension(extensions, "EGL_KHR_no_config_context")) {
    const EGLint config_attributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
    EGLint count = 0;
    // eglChooseConfig succeeds even when no config matches, so the count is checked as well.
    if (eglChooseConfig(display, config_attributes, &config, 1, &count) != EGL_TRUE || count < 1) {
        return nullptr;
    }
  }
  const EGLint context_attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                       3,
                                       EGL_CONTEXT_MINOR_VERSION,
                                       3,
                                       EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                       EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                       EGL_NONE};
  EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
  if (context == EGL_NO_CONTEXT) {
    return nullptr;
  }
  if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) != EGL_TRUE) {
    eglDestroyContext(display, context);
    return nullptr;
  }
  // Recorded before the Context exists, so that its destructor, which runs on the early return
  // below, finds it already current.
  t_current = context;
  auto result = std::make_shared<Context>(display, context);
  GLint major = 0;
  GLint minor = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  glGetIntegerv(GL_MINOR_VERSION, &minor);
  // 3.2 is refused; 4.0 passes on its major version alone.
  if (major < 3 || (major == 3 && minor < 3)) {
    return nullptr;  // the destructor gives the context back
  }
  glGenVertexArrays(1, &result->empty_vertex_array);
  glGenSamplers(1, &result->sampler);
  glGenBuffers(1, &result->instance_buffer);
  glBindBuffer(GL_TEXTURE_BUFFER, result->instance_buffer);
  // 16 bytes are one RGBA32UI texel, four words of four bytes, so the buffer has storage before
  // the texture is attached to it.
  glBufferData(GL_TEXTURE_BUFFER, 16, nullptr, GL_STREAM_DRAW);
  glGenTextures(1, &result->instance_texture);
  glBindTexture(GL_TEXTURE_BUFFER, result->instance_texture);
  glTexBuffer(GL_TEXTURE_BUFFER, GL_RGBA32UI, result->instance_buffer);
  glBindTexture(GL_TEXTURE_BUFFER, 0);
  glBindBuffer(GL_TEXTURE_BUFFER, 0);
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &result->max_texture_size);
  // Rows of any byte length are uploaded and read back as given.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  return result;
}

using QueryDevices = PFNEGLQUERYDEVICESEXTPROC;
using QueryDeviceString = PFNEGLQUERYDEVICESTRINGEXTPROC;
using GetPlatformDisplay = PFNEGLGETPLATFORMDISPLAYEXTPROC;

}  // namespace

std::shared_ptr<Context> Context::create() {
  const DriverSetUpScope driver_set_up;
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  auto get_platform_display =
      reinterpret_cast<GetPlatformDisplay>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  // eglGetProcAddress may return a pointer even for a function the driver does not support, so the
  // extension is checked too.
  if (!has_extension(client, "EGL_EXT_platform_base") || get_platform_display == nullptr) {
    return nullptr;
  }
  if (has_extension(client, "EGL_EXT_platform_device") &&
      has_extension(client, "EGL_EXT_device_enumeration")) {
    auto query_devices = reinterpret_cast<QueryDevices>(eglGetProcAddress("eglQueryDevicesEXT"));
    auto query_string =
        reinterpret_cast<QueryDeviceString>(eglGetProcAddress("eglQueryDeviceStringEXT"));
    EGLint count = 0;
    if (query_devices != nullptr && query_devices(0, nullptr, &count) == EGL_TRUE && count > 0) {
      std::vector<EGLDeviceEXT> devices(static_cast<size_t>(count));
      query_devices(count, devices.data(), &count);
      devices.resize(static_cast<size_t>(count));
      // A GPU before Mesa's software device, when a machine has both.
      std::vector<EGLDeviceEXT> ordered;
      std::vector<EGLDeviceEXT> software;
      for (EGLDeviceEXT device : devices) {
        // Without the query function, or when it returns null, a device counts as hardware and
        // keeps its place in the order.
        const char* device_extensions =
            query_string != nullptr ? query_string(device, EGL_EXTENSIONS) : nullptr;
        (has_extension(device_extensions, "EGL_MESA_device_software") ? software : ordered)
            .push_back(device);
      }
      ordered.insert(ordered.end(), software.begin(), software.end());
      for (EGLDeviceEXT device : ordered) {
        if (auto context =
                try_display(get_platform_display(EGL_PLATFORM_DEVICE_EXT, device, nullptr))) {
          return context;
        }
      }
    }
  }
  // Also reached when devices were found but none of them gave a context.
  if (has_extension(client, "EGL_MESA_platform_surfaceless")) {
    return try_display(
        get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr));
  }
  return nullptr;
}

void Context::make_current() const {
  if (t_current != context_) {
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_);
    t_current = context_;
  }
}

Context::~Context() {
  make_current();
  // These names are still 0 when try_display drops a context whose version is too low.
  if (empty_vertex_array != 0) {
    glDeleteVertexArrays(1, &empty_vertex_array);
  }
  if (sampler != 0) {
    glDeleteSamplers(1, &sampler);
  }
  if (instance_texture != 0) {
    glDeleteTextures(1, &instance_texture);
  }
  if (instance_buffer != 0) {
    glDeleteBuffers(1, &instance_buffer);
  }
  for (const LayerArray& array : layer_arrays) {
    glDeleteTextures(1, &array.texture);
  }
  // eglDestroyContext only marks a context that is still current, so it is released first. Another
  // Context on this thread is bound again by its next make_current, as t_current no longer matches
  // it.
  eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  t_current = EGL_NO_CONTEXT;
  eglDestroyContext(display_, context_);
}

}  // namespace morvane::gpu::gl
