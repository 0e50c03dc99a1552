#pragma once
// Hand-offs between threads that pass through Qt's own locking (a thread
// pool's queue, the event of a queued call), which ThreadSanitizer cannot
// see: Qt is not built with it and its mutex is a bare futex. The sender
// marks the hand-off once it has written what it hands over, the receiver
// takes it before it reads that. Without the sanitizer all of this compiles
// to nothing.
#include <type_traits>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#define NR_HANDOFF_VISIBLE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NR_HANDOFF_VISIBLE 1
#endif
#endif

#ifdef NR_HANDOFF_VISIBLE
#include <sanitizer/tsan_interface.h>
#endif

namespace nr::platform {

// Everything this thread wrote so far happens before what a thread does
// after handOffAcquire(key) with the same key.
inline void handOffRelease(const void* key) {
#ifdef NR_HANDOFF_VISIBLE
  __tsan_release(const_cast<void*>(key));
#else
  (void)key;
#endif
}

inline void handOffAcquire(const void* key) {
#ifdef NR_HANDOFF_VISIBLE
  __tsan_acquire(const_cast<void*>(key));
#else
  (void)key;
#endif
}

// A function object to be run on another thread by a queued call. Qt moves
// it into a holder of its own and posts that; each copy marks the hand-off
// on its own address once it is built (so the holder's fields, written
// before it, are covered), and calling or destroying it takes the hand-off
// first. A call marks it again when it returns: Qt may destroy the holder
// on the sending thread after the call, once both have dropped it. Without
// the sanitizer it is the function object itself.
template <typename F>
class HandedOff {
 public:
  explicit HandedOff(F f) : m_f(std::move(f)) { handOffRelease(this); }
  HandedOff(const HandedOff& other) : m_f((handOffAcquire(&other), other.m_f)) { handOffRelease(this); }
  HandedOff(HandedOff&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
      : m_f((handOffAcquire(&other), std::move(other.m_f))) {
    handOffRelease(this);
  }
  HandedOff& operator=(const HandedOff&) = delete;
  HandedOff& operator=(HandedOff&&) = delete;
  ~HandedOff() { handOffAcquire(this); }

  template <typename... A>
  decltype(auto) operator()(A&&... args) {
    handOffAcquire(this);
    const Returned returned{this};
    return m_f(std::forward<A>(args)...);
  }

 private:
  struct Returned {
    const void* key;
    ~Returned() { handOffRelease(key); }
  };
  F m_f;
};

// The function object to give QMetaObject::invokeMethod for a queued call
// from a thread that Qt did not start (std::thread).
template <typename F>
HandedOff<std::decay_t<F>> handedOff(F&& f) {
  return HandedOff<std::decay_t<F>>(std::forward<F>(f));
}

}  // namespace nr::platform
