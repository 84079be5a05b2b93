// Keeps the GPU driver's set-up from moving the calling thread between CPUs.
// Internal to the GL backend.
#pragma once

namespace morvane::gpu::gl {

// While one exists on a thread, that thread's requests to move itself to
// other CPUs (pthread_setaffinity_np on itself) are answered as done and the
// thread stays where it is; other threads' requests, and every request made
// outside such a scope, go to the system as usual.
//
// Why: on AMD processors Mesa's one-time CPU detection, run by the first
// device made in the process, pins the calling thread to every CPU in turn to
// read each one's cache topology. On a CPU where another process runs a
// real-time thread that never sleeps (a second server's render thread), that
// pin completes only when the other thread stops, so the device, and the
// server's start, would wait for it. llvmpipe draws the same without the
// topology: it only places threads by it, and places none here.
class DriverSetUpScope {
 public:
  DriverSetUpScope();
  ~DriverSetUpScope();
  DriverSetUpScope(const DriverSetUpScope&) = delete;
  DriverSetUpScope& operator=(const DriverSetUpScope&) = delete;

 private:
  bool outer_;
};

}  // namespace morvane::gpu::gl
