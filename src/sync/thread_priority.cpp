/*
 * Moves the calling thread onto or off real-time scheduling, handing any failure to fatal with the
 * OS error text and number.
 */
#include "sync/thread_priority.hpp"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <cstring>

namespace morvane {

void raise_to_max_priority() {
  const int max = sched_get_priority_max(SCHED_FIFO);
  if (max == -1) {
    // Saved at once, since later library calls may overwrite errno.
    const int err = errno;
    fatal(fmt::format("Unable to read the maximum SCHED_FIFO priority: {} (os error {})",
                      std::strerror(err), err));
  }
  sched_param param{};
  param.sched_priority = max;
  // pthread functions return the error number and need not set errno.
  if (int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); err != 0) {
    fatal(fmt::format("Unable to set thread priority to SCHED_FIFO {}: {} (os error {})", max,
                      std::strerror(err), err));
  }
}

void use_default_scheduling() {
  sched_param param{};
  // Linux accepts only 0 here for SCHED_OTHER.
  param.sched_priority = 0;
  if (int err = pthread_setschedparam(pthread_self(), SCHED_OTHER, &param); err != 0) {
    fatal(fmt::format("Unable to set thread priority to SCHED_OTHER: {} (os error {})",
                      std::strerror(err), err));
  }
}

}  // namespace morvane
