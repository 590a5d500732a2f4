// An in-process, non-recursive mutex behind an opaque handle, for the locks that C-style
// interfaces create, hand around and destroy (the log record's, the scheduler's, the execution
// state's); state private to one module is guarded by a std::mutex of its own instead. A null
// handle makes every operation fail without blocking.
#pragma once

struct Lock;

Lock* CreateLock(const char* name);
bool AcquireLock(Lock* lock);
bool ReleaseLock(Lock* lock);
bool DestroyLock(Lock* lock);

// Holds a Lock for one scope. `held()` tells whether the acquire succeeded.
class ScopedLock {
 public:
  explicit ScopedLock(Lock* lock) : lock_(lock), held_(AcquireLock(lock)) {}
  ~ScopedLock() {
    if (held_) ReleaseLock(lock_);
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;
  bool held() const { return held_; }

 private:
  Lock* lock_;
  bool held_;
};
