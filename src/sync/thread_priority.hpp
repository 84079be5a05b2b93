// Scheduling of the server's threads. Only the main thread and the render
// thread run real-time (SCHED_FIFO at the policy's maximum); every other
// thread keeps the default, although Linux threads inherit their creator's.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "log/fatal.hpp"

namespace morvane {

// Raises the calling thread to SCHED_FIFO at that policy's maximum priority;
// ends the process, naming the OS error number, when it cannot.
void raise_to_max_priority();

// Puts the calling thread back on the default scheduling (SCHED_OTHER).
// Ends the process, naming the OS error number, when it cannot.
void use_default_scheduling();

// Starts an unnamed thread running `body` under the default scheduling (the
// render thread raises itself); ends the process, naming the cause, when
// the system cannot start it. Header-only so that move-only captures work.
template <class F>
std::thread spawn_thread(F&& body) {
  try {
    return std::thread([body = std::forward<F>(body)]() mutable {
      use_default_scheduling();
      body();
    });
  } catch (const std::system_error& e) {
    fatal(fmt::format("failed to spawn thread: {}", e.what()));
  }
}

}  // namespace morvane
