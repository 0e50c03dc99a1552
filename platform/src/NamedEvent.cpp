/*
 * Builds events that processes share by name out of a POSIX semaphore in a mapped file, where a
 * count above zero means signalled. create and open use ObjectRefs to decide under its ctl lock
 * whether a process still holds the name, then map the semaphore and take a reference whose tag, M
 * or A, records the reset kind. EventWait runs a thread that waits on the same semaphore and calls
 * a callback when it takes a signal. NamedEvent and EventWait share State, so the mapping outlasts
 * whichever goes first.
 */
#include "nrplatform/NamedEvent.h"

#include "nrplatform/ObjectNames.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <time.h>

namespace nr::platform {

// The semaphore stays open while any handle or waiter thread uses it.
// The semaphore lives in a file of the run-time folder, shared by mapping.
struct NamedEvent::State {
  // SEM_FAILED marks a State with nothing mapped, so the failure paths of create and open unmap
  // nothing.
  sem_t* sem = SEM_FAILED;
  ~State() {
    if (sem != SEM_FAILED) ::munmap(sem, sizeof(sem_t));
  }
};

namespace {

constexpr const char* kKind = "evt";

// A process-shared semaphore in a new file at `path` (none may be there).
sem_t* makeSem(const std::string& path, unsigned value, int* err) {
  // O_EXCL makes a leftover file an error, so create unlinks an old one first. The new file must
  // then be grown, since a mapping of an empty file faults when touched.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *err = windowsErrorFromErrno(errno);
    return SEM_FAILED;
  }
  void* at = MAP_FAILED;
  if (::ftruncate(fd, sizeof(sem_t)) == 0)
    at = ::mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) {
    *err = windowsErrorFromErrno(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return SEM_FAILED;
  }
  ::close(fd);
  sem_t* sem = static_cast<sem_t*>(at);
  if (::sem_init(sem, 1, value) != 0) {
    *err = windowsErrorFromErrno(errno);
    ::munmap(at, sizeof(sem_t));
    ::unlink(path.c_str());
    return SEM_FAILED;
  }
  return sem;
}

// The semaphore of an existing file of this user.
sem_t* openSem(const std::string& path, int* err) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *err = windowsErrorFromErrno(errno);
    return SEM_FAILED;
  }
  struct stat st {};
  // An empty file would map but fault on access, so the size is checked before mapping. A wrong
  // size, type or owner is reported as 5, access denied.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_size < static_cast<off_t>(sizeof(sem_t))) {
    *err = 5;
    ::close(fd);
    return SEM_FAILED;
  }
  void* at = ::mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (at == MAP_FAILED) {
    *err = windowsErrorFromErrno(errno);
    return SEM_FAILED;
  }
  return static_cast<sem_t*>(at);
}

int semWaitRetry(sem_t* sem) {
  int r;
  do {
    r = ::sem_wait(sem);
  } while (r != 0 && errno == EINTR);
  return r;
}

}  // namespace

std::unique_ptr<NamedEvent> NamedEvent::create(const std::string& name, bool manualReset, bool initialState, int* err,
                                               bool* existed) {
  int dummy = 0;
  if (!err) err = &dummy;
  *err = 0;
  if (existed) *existed = false;
  std::unique_ptr<NamedEvent> ev(new NamedEvent);
  ev->refs_ = std::make_unique<ObjectRefs>(kKind, name);
  ev->posix_ = objectFilePath(kKind, name, ".sem");
  ev->name_ = name;
  ObjectRefs& refs = *ev->refs_;
  const std::string& posix = ev->posix_;
  // The lock is held from the live check until the reference is taken; otherwise two processes
  // could both find the name dead and each create a semaphore. An early return needs no unlock,
  // because destroying ev also destroys its ObjectRefs, which closes the ctl descriptor.
  if (!refs.lockCtl(err)) return nullptr;
  auto state = std::make_shared<State>();
  std::string tag;
  if (!refs.live()) {
    // Nobody holds it: whatever is left belongs to a crashed process.
    refs.removeRef();
    ::unlink(posix.c_str());
    state->sem = makeSem(posix, initialState ? 1u : 0u, err);
    if (state->sem == SEM_FAILED) return nullptr;
    // takeRef prefers a tag already in the file to the one passed in, so the stale ref file had to
    // go first.
    ev->refFd_ = refs.takeRef(true, manualReset ? "M" : "A", &tag, err);
    if (ev->refFd_ < 0) {
      ::unlink(posix.c_str());
      return nullptr;
    }
    ev->manual_ = manualReset;
  } else {
    state->sem = openSem(posix, err);
    if (state->sem == SEM_FAILED) return nullptr;
    ev->refFd_ = refs.takeRef(false, std::string(), &tag, err);
    if (ev->refFd_ < 0) return nullptr;
    // For an existing event the stored tag decides the reset kind; the caller's manualReset and
    // initialState have no effect.
    ev->manual_ = tag == "M";
    if (existed) *existed = true;
  }
  refs.unlockCtl();
  ev->state_ = std::move(state);
  return ev;
}

// Unlike create, fails with 2 when nobody holds the name. Passing canWait as false makes wait()
// and EventWait::start refuse with 5.
std::unique_ptr<NamedEvent> NamedEvent::open(const std::string& name, bool canWait, int* err) {
  int dummy = 0;
  if (!err) err = &dummy;
  *err = 0;
  std::unique_ptr<NamedEvent> ev(new NamedEvent);
  ev->refs_ = std::make_unique<ObjectRefs>(kKind, name);
  ev->posix_ = objectFilePath(kKind, name, ".sem");
  ObjectRefs& refs = *ev->refs_;
  const std::string& posix = ev->posix_;
  if (!refs.lockCtl(err)) return nullptr;
  if (!refs.live()) {
    refs.removeRef();
    ::unlink(posix.c_str());
    *err = 2;
    return nullptr;
  }
  auto state = std::make_shared<State>();
  state->sem = openSem(posix, err);
  if (state->sem == SEM_FAILED) return nullptr;
  std::string tag;
  ev->refFd_ = refs.takeRef(false, std::string(), &tag, err);
  if (ev->refFd_ < 0) return nullptr;
  ev->name_ = name;
  ev->manual_ = tag == "M";
  ev->canWait_ = canWait;
  refs.unlockCtl();
  ev->state_ = std::move(state);
  return ev;
}

NamedEvent::~NamedEvent() {
  if (refFd_ >= 0) refs_->dropRef(refFd_, [&] { ::unlink(posix_.c_str()); });
}

bool NamedEvent::set(int* err) {
  int dummy = 0;
  if (!err) err = &dummy;
  *err = 0;
  // Under the ctl lock concurrent setters never push the count past 1: an
  // event is signalled or not, it does not count.
  if (!refs_->lockCtl(err)) return false;
  struct Unlock {
    ObjectRefs& refs;
    ~Unlock() { refs.unlockCtl(); }
  } unlock{*refs_};
  int value = 0;
  if (::sem_getvalue(state_->sem, &value) != 0) {
    *err = windowsErrorFromErrno(errno);
    return false;
  }
  if (value <= 0 && ::sem_post(state_->sem) != 0) {
    *err = windowsErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool NamedEvent::reset(int* err) {
  if (err) *err = 0;
  // Takes until the count is zero; EAGAIN is the expected end and the one errno that means
  // success.
  while (::sem_trywait(state_->sem) == 0) {
  }
  if (errno != EAGAIN) {
    if (err) *err = windowsErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool NamedEvent::wait(unsigned timeoutMs, int* err) {
  int dummy = 0;
  if (!err) err = &dummy;
  *err = 0;
  if (!canWait_) {
    *err = 5;
    return false;
  }
  struct timespec until {};
  ::clock_gettime(CLOCK_MONOTONIC, &until);
  // The deadline is absolute, so a retry after EINTR does not lengthen the wait. With 1500 ms from
  // 10 s and 700000000 ns, the sum is 11 s and 1200000000 ns, which the carry turns into 12 s and
  // 200000000 ns.
  until.tv_sec += static_cast<time_t>(timeoutMs / 1000);
  until.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  int r;
  do {
    r = ::sem_clockwait(state_->sem, CLOCK_MONOTONIC, &until);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    *err = errno == ETIMEDOUT ? 258 : windowsErrorFromErrno(errno);
    return false;
  }
  if (manual_) ::sem_post(state_->sem);
  return true;
}

// Common to the EventWait and its thread. The thread's lambda owns a reference too, so this stays
// alive when the EventWait is destroyed from within the callback.
struct EventWait::Shared {
  std::shared_ptr<NamedEvent::State> event;
  std::function<void()> callback;
  bool manual = false;
  std::thread thread;
  std::mutex published;  // held by start() until `thread` is set
  std::atomic<bool> stop{false};
  std::atomic<bool> waiting{false};   // in (or about to enter) sem_wait
  std::atomic<int> consumedAfterStop{0};
  std::mutex mutex;
  std::condition_variable cv;
  bool exited = false;

  void run() {
    { std::lock_guard<std::mutex> wait(published); }
    sem_t* sem = event->sem;
    for (;;) {
      // waiting must be set before stop is read: the destructor sets stop and then reads waiting,
      // so either this thread sees stop or the destructor sees a thread to wake.
      waiting = true;
      if (stop) break;
      if (semWaitRetry(sem) != 0) break;
      waiting = false;
      if (stop) {
        ++consumedAfterStop;
        break;
      }
      if (manual) ::sem_post(sem);  // a manual-reset event stays signalled
      callback();
      if (stop) break;
    }
    waiting = false;
    std::lock_guard<std::mutex> lock(mutex);
    exited = true;
    cv.notify_all();
  }
};

std::unique_ptr<EventWait> EventWait::start(NamedEvent& event, std::function<void()> callback, int* err) {
  int dummy = 0;
  if (!err) err = &dummy;
  *err = 0;
  if (!event.canWait_ || !event.state_) {
    *err = 5;
    return nullptr;
  }
  auto shared = std::make_shared<Shared>();
  shared->event = event.state_;
  shared->callback = std::move(callback);
  shared->manual = event.manual_;
  try {
    // Keeps run() from going on until thread is assigned, because a callback that destroys the
    // EventWait compares and detaches that member.
    std::lock_guard<std::mutex> publish(shared->published);
    shared->thread = std::thread([shared] { shared->run(); });
  } catch (const std::system_error&) {
    *err = 8;
    return nullptr;
  }
  std::unique_ptr<EventWait> wait(new EventWait);
  wait->shared_ = std::move(shared);
  return wait;
}

EventWait::~EventWait() {
  Shared& s = *shared_;
  s.stop = true;
  if (s.thread.get_id() == std::this_thread::get_id()) {
    // Cancelled from its own callback: the thread ends after it returns.
    s.thread.detach();
    return;
  }
  int posts = 0;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    while (!s.exited) {
      // Wake the blocked thread; another waiter of the same event may take
      // the wake instead, so try again until this thread has gone.
      if (s.waiting) {
        ::sem_post(s.event->sem);
        ++posts;
      }
      s.cv.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  s.thread.join();
  // Takes back the wake-ups this thread did not use, so they do not remain as signals: three posts
  // with one consumed leave two to remove.
  for (int back = posts - s.consumedAfterStop; back > 0; --back) ::sem_trywait(s.event->sem);
}

}  // namespace nr::platform
