#pragma once
// Named kernel objects and COM initialisation without Windows headers.
// Handles are opaque (`void*`); the objects own them and move, never copy.
#include <chrono>
#include <string>

#include "Common/CommonExport.h"

namespace Nerith::Common::WinUtils {

// A named event; the kernel object is named after the base name plus "-evt".
class NR_COMMON_EXPORT WinEvent {
 public:
  WinEvent();
  ~WinEvent();  // close()
  WinEvent(const WinEvent&) = delete;
  WinEvent& operator=(const WinEvent&) = delete;
  WinEvent(WinEvent&& other) noexcept;
  WinEvent& operator=(WinEvent&& other) noexcept;

  // Creates the event or opens the existing one.
  bool create(const std::string& name, bool manualReset, bool initialState);
  // Opens an existing event to set or reset it (it cannot be waited on).
  bool open(const std::string& name);
  bool set();
  bool reset();
  void close();
  operator void*() const { return m_handle; }

 private:
  void* m_handle = nullptr;
};

// A named mutex (base name plus "-mtx") that knows whether this object
// holds it. Ownership belongs to the object; release from the thread that
// acquired.
class NR_COMMON_EXPORT WinMutex {
 public:
  WinMutex();
  ~WinMutex();  // release(), then close()
  WinMutex(const WinMutex&) = delete;
  WinMutex& operator=(const WinMutex&) = delete;
  WinMutex(WinMutex&& other) noexcept;
  WinMutex& operator=(WinMutex&& other) noexcept;

  // Creates the mutex (not owned) or opens the existing one.
  bool create(const std::string& name);
  // tryOnly: a single try; otherwise waits without limit. Returns owned().
  bool acquire(bool tryOnly) const;
  // Waits at most `timeout`. Returns owned().
  bool acquire(std::chrono::milliseconds timeout) const;
  bool owned() const { return m_owned; }
  void release() const;
  void close();
  operator void*() const { return m_handle; }

 private:
  void* m_handle = nullptr;
  mutable bool m_owned = false;
};

// Holds a WinMutex for a scope; ask the mutex's owned() whether it got it.
class NR_COMMON_EXPORT WinMutexGuard {
 public:
  WinMutexGuard(const WinMutex& mutex, bool tryOnly);
  WinMutexGuard(const WinMutex& mutex, std::chrono::milliseconds timeout);
  ~WinMutexGuard();
  WinMutexGuard(const WinMutexGuard&) = delete;
  WinMutexGuard& operator=(const WinMutexGuard&) = delete;

 private:
  const WinMutex& m_mutex;
};

// COM (single-threaded apartment) for the lifetime of a scope.
class NR_COMMON_EXPORT COMGuard {
 public:
  COMGuard();
  ~COMGuard();
  COMGuard(const COMGuard&) = delete;
  COMGuard& operator=(const COMGuard&) = delete;
  bool isInitialized() const { return m_initialized; }

 private:
  bool m_initialized = false;
};

}  // namespace Nerith::Common::WinUtils
