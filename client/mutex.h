// Internal to the client library.
// The library's mutex, its scoped lock and its condition variable, marked for clang's
// thread-safety analysis: a member marked GUARDED_BY(mu_) may be touched only with mu_ held,
// and a function marked REQUIRES(mu_) only called with it held. A clang build with
// -Wthread-safety checks every mark at compile time; under g++ the marks expand to nothing and
// the classes are thin wrappers of the standard ones.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define MQTT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MQTT_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) MQTT_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY MQTT_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) MQTT_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) MQTT_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) MQTT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) MQTT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) MQTT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MQTT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) MQTT_THREAD_ANNOTATION(assert_capability(x))

namespace mqtt {

// Thread rule: any thread.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction, with unlock() and lock() in between for a
// stretch that must run without it (a write, a handler, completing a token).
// Thread rule: the constructing thread only.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// A condition variable waited on with a MutexLock. The predicate runs with the mutex held; the
// analysis cannot see that through the call, so a predicate that reads guarded members says
// it: [&]() REQUIRES(mu_) { return done_; }.
// Thread rule: any thread.
class CondVar {
 public:
  template <class Predicate>
  void wait(MutexLock& lock, Predicate done) {
    cv_.wait(lock.lock_, done);
  }
  // False when `deadline` came first with `done` still false.
  template <class Predicate>
  bool waitUntil(MutexLock& lock, std::chrono::steady_clock::time_point deadline, Predicate done) {
    return cv_.wait_until(lock.lock_, deadline, done);
  }
  // False when `timeout` ran out with `done` still false.
  template <class Rep, class Period, class Predicate>
  bool waitFor(MutexLock& lock, std::chrono::duration<Rep, Period> timeout, Predicate done) {
    return cv_.wait_for(lock.lock_, timeout, done);
  }
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace mqtt
