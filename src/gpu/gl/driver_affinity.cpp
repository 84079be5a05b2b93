#include "gpu/gl/driver_affinity.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

#include <cerrno>

namespace morvane::gpu::gl {
namespace {
thread_local bool t_in_driver_set_up = false;
}  // namespace

DriverSetUpScope::DriverSetUpScope() : outer_(t_in_driver_set_up) { t_in_driver_set_up = true; }

DriverSetUpScope::~DriverSetUpScope() { t_in_driver_set_up = outer_; }

}  // namespace morvane::gpu::gl

// Takes the place of the C library's function for the whole process (the
// executable exports it, see CMakeLists.txt), so that the driver, loaded at
// run time, calls this one.
extern "C" int pthread_setaffinity_np(pthread_t thread, size_t size, const cpu_set_t* set) noexcept {
  if (morvane::gpu::gl::t_in_driver_set_up && pthread_equal(thread, pthread_self()) != 0) {
    return 0;
  }
  using Function = int (*)(pthread_t, size_t, const cpu_set_t*);
  static const auto system = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "pthread_setaffinity_np"));
  return system != nullptr ? system(thread, size, set) : ENOSYS;
}
