// A reader-writer lock the lock-rule analysis knows about (see
// thread_annotations.h): any number of readers at once, or one writer.
//
//   base::SharedMutex mu_;
//   int value_ GUARDED_BY(mu_);
//
//   { base::ReaderLock lock(mu_); return value_; }   // shared with readers
//   { base::WriterLock lock(mu_); value_ = v; }      // alone
#ifndef KESTRY_INTERNAL_BASE_SHARED_MUTEX_H_
#define KESTRY_INTERNAL_BASE_SHARED_MUTEX_H_

#include <shared_mutex>

#include "internal/base/thread_annotations.h"

namespace kestry::base {

class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() KESTRY_THREAD_ATTR(acquire_shared_capability()) { mu_.lock_shared(); }
  void unlock_shared() KESTRY_THREAD_ATTR(release_shared_capability()) { mu_.unlock_shared(); }

  // Tells the analysis the caller holds the lock, shared at least, where it
  // cannot see it; checks nothing at run time.
  void AssertReaderHeld() const KESTRY_THREAD_ATTR(assert_shared_capability(this)) {}

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex shared, beside other readers, for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) KESTRY_THREAD_ATTR(acquire_shared_capability(mu)) : mu_(mu) {
    mu_.lock_shared();
  }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex alone for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace kestry::base

#endif  // KESTRY_INTERNAL_BASE_SHARED_MUTEX_H_
