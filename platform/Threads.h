// SPDX-License-Identifier: GPL-2.0-or-later
// Threads, locks and conditions for the agent's own classes.
// The mutex wrapper carries clang's thread-safety annotations, so that every field marked
// PEMBRIX_GUARDED_BY(lock) is checked at compile time (-Wthread-safety).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#if defined(__clang__)
#define PEMBRIX_TSA(x) __attribute__((x))
#else
#define PEMBRIX_TSA(x)
#endif

#define PEMBRIX_CAPABILITY(x) PEMBRIX_TSA(capability(x))
#define PEMBRIX_SCOPED_CAPABILITY PEMBRIX_TSA(scoped_lockable)
#define PEMBRIX_GUARDED_BY(x) PEMBRIX_TSA(guarded_by(x))
#define PEMBRIX_PT_GUARDED_BY(x) PEMBRIX_TSA(pt_guarded_by(x))
#define PEMBRIX_REQUIRES(...) PEMBRIX_TSA(requires_capability(__VA_ARGS__))
#define PEMBRIX_ACQUIRE(...) PEMBRIX_TSA(acquire_capability(__VA_ARGS__))
#define PEMBRIX_RELEASE(...) PEMBRIX_TSA(release_capability(__VA_ARGS__))
#define PEMBRIX_EXCLUDES(...) PEMBRIX_TSA(locks_excluded(__VA_ARGS__))
#define PEMBRIX_ACQUIRED_AFTER(...) PEMBRIX_TSA(acquired_after(__VA_ARGS__))
#define PEMBRIX_NO_THREAD_SAFETY_ANALYSIS PEMBRIX_TSA(no_thread_safety_analysis)

namespace pembrix {

class PEMBRIX_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() PEMBRIX_ACQUIRE() { mutex_.lock(); }
  void unlock() PEMBRIX_RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

class PEMBRIX_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) PEMBRIX_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() PEMBRIX_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  friend class CondVar;
  Mutex& mutex_;
};

// A condition variable bound to one Mutex. Waiters always test a predicate under the lock.
class CondVar {
 public:
  explicit CondVar(Mutex& mutex) : mutex_(mutex) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  Mutex& mutex() { return mutex_; }

  // The caller holds `mutex()` (through `lock`); returns with it held and `done()` true.
  template <class Predicate>
  void wait(MutexLock& lock, Predicate done) {
    std::unique_lock<std::mutex> native(lock.mutex_.mutex_, std::adopt_lock);
    cv_.wait(native, done);
    native.release();
  }

  // As `wait`, but gives up at `deadline`; answers whether `done()` held.
  template <class Clock, class Duration, class Predicate>
  bool waitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline, Predicate done) {
    std::unique_lock<std::mutex> native(lock.mutex_.mutex_, std::adopt_lock);
    bool result = cv_.wait_until(native, deadline, done);
    native.release();
    return result;
  }

  void signal() { cv_.notify_one(); }
  void broadcast() { cv_.notify_all(); }

 private:
  Mutex& mutex_;
  std::condition_variable cv_;
};

// A mutex together with its condition, as the design's condition locks are.
struct ConditionLock {
  Mutex mutex;
  CondVar condition{mutex};
};

// Starts a detached thread named `name` (shown by ps and debuggers) that runs `body`.
void startDetachedThread(const std::string& name, std::function<void()> body);

}  // namespace pembrix
