#pragma once
// Stand-in for Windows named events: a process-shared semaphore in a file of
// the user's run-time folder, plus a waiter
// thread in place of the thread-pool wait (RegisterWaitForSingleObject).
#include <functional>
#include <memory>
#include <string>

namespace nr::platform {

class ObjectRefs;

class NamedEvent {
 public:
  // Creates the event or opens the live one of that name (then the flags
  // of the existing event hold). nullptr with *err (a Windows error) on
  // failure; *existed tells whether a live event was opened.
  static std::unique_ptr<NamedEvent> create(const std::string& name, bool manualReset, bool initialState, int* err,
                                            bool* existed = nullptr);
  // Opens a live event; 2 when none exists. A handle opened with
  // canWait false can set and reset the event but not be waited on.
  static std::unique_ptr<NamedEvent> open(const std::string& name, bool canWait, int* err);

  ~NamedEvent();  // the last handle of all processes removes the event
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  bool set(int* err);
  bool reset(int* err);
  // Waits up to timeoutMs for the event (an auto-reset event is reset by
  // the wait). False with *err 258 on time-out, 5 for a set-only handle.
  bool wait(unsigned timeoutMs, int* err);
  bool canWait() const { return canWait_; }
  bool manualReset() const { return manual_; }

  struct State;

 private:
  NamedEvent() = default;
  friend class EventWait;
  std::shared_ptr<State> state_;
  std::unique_ptr<ObjectRefs> refs_;
  std::string posix_;
  int refFd_ = -1;
  bool canWait_ = true;
  bool manual_ = false;
  std::string name_;
};

// Calls the callback on a thread of its own each time the event becomes
// signalled (auto-reset events rearm themselves), until cancelled.
class EventWait {
 public:
  // nullptr with *err when the handle cannot be waited on (5) or the thread
  // cannot start. The callback may destroy the EventWait.
  static std::unique_ptr<EventWait> start(NamedEvent& event, std::function<void()> callback, int* err);

  // Stops the thread. A callback running on another thread is waited for;
  // called from the callback itself, it returns at once and the callback
  // is the last one.
  ~EventWait();
  EventWait(const EventWait&) = delete;
  EventWait& operator=(const EventWait&) = delete;

  struct Shared;

 private:
  EventWait() = default;
  std::shared_ptr<Shared> shared_;
};

}  // namespace nr::platform
