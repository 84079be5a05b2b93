// Mutexes that clang's thread-safety analysis can see, and the annotations
// with which state names the lock that guards it (empty under other
// compilers).
#pragma once

#include <mutex>
#include <shared_mutex>

// Lock annotations for clang's -Wthread-safety; empty under other compilers.
#if defined(__clang__)
#define MORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MORVANE_THREAD_ANNOTATION(x)
#endif
#define MORVANE_CAPABILITY(x) MORVANE_THREAD_ANNOTATION(capability(x))
#define MORVANE_SCOPED_CAPABILITY MORVANE_THREAD_ANNOTATION(scoped_lockable)
#define MORVANE_GUARDED_BY(x) MORVANE_THREAD_ANNOTATION(guarded_by(x))
#define MORVANE_REQUIRES(...) MORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define MORVANE_ACQUIRE(...) MORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define MORVANE_ACQUIRE_SHARED(...) MORVANE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define MORVANE_RELEASE(...) MORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define MORVANE_RELEASE_SHARED(...) MORVANE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define MORVANE_RELEASE_GENERIC(...) MORVANE_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define MORVANE_TRY_ACQUIRE(...) MORVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define MORVANE_NO_THREAD_SAFETY_ANALYSIS MORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace morvane {

// A std::mutex that clang's thread-safety analysis can see.
class MORVANE_CAPABILITY("mutex") Mutex {
 public:
  void lock() MORVANE_ACQUIRE() { mu_.lock(); }
  void unlock() MORVANE_RELEASE() { mu_.unlock(); }
  bool try_lock() MORVANE_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

class MORVANE_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) MORVANE_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() MORVANE_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A reader-writer lock that clang's thread-safety analysis can see.
class MORVANE_CAPABILITY("shared_mutex") SharedMutex {
 public:
  void lock() MORVANE_ACQUIRE() { mu_.lock(); }
  void unlock() MORVANE_RELEASE() { mu_.unlock(); }
  void lock_shared() MORVANE_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() MORVANE_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

}  // namespace morvane
