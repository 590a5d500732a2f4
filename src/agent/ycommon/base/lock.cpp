#include "base/lock.h"

#include <pthread.h>

#include <new>

struct Lock {
  pthread_mutex_t mutex;
};

Lock* CreateLock(const char* /*name*/) {
  Lock* lock = new (std::nothrow) Lock;
  if (!lock) return nullptr;
  if (pthread_mutex_init(&lock->mutex, nullptr) != 0) {
    delete lock;
    return nullptr;
  }
  return lock;
}

bool AcquireLock(Lock* lock) {
  return lock && pthread_mutex_lock(&lock->mutex) == 0;
}

bool ReleaseLock(Lock* lock) {
  return lock && pthread_mutex_unlock(&lock->mutex) == 0;
}

bool DestroyLock(Lock* lock) {
  if (!lock) return false;
  bool ok = pthread_mutex_destroy(&lock->mutex) == 0;
  delete lock;
  return ok;
}
