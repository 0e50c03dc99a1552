/*
 * Wraps the platform layer's named events and mutexes in movable owners, and adds scope guards for
 * a mutex and for COM. Each owner keeps a raw pointer taken from a unique_ptr, null when nothing
 * is held, and calls that need it log and return when it is null. A mutex also records whether
 * this object holds the lock, and acquire() and release() rely on that flag.
 */
#include "Common/WinUtils.h"

#include "KernelObjectLog.h"
#include "nrplatform/ComApartment.h"
#include "nrplatform/NamedEvent.h"
#include "nrplatform/NamedMutex.h"

#include <iomanip>
#include <ios>
#include <utility>

namespace Nerith::Common::WinUtils {
namespace {

using nr::platform::NamedEvent;
using nr::platform::NamedMutex;

// Restores the real type of the stored pointer, which delete needs in order to run the destructor.
NamedEvent* eventOf(void* h) { return static_cast<NamedEvent*>(h); }
NamedMutex* mutexOf(void* h) { return static_cast<NamedMutex*>(h); }

}  // namespace

// ---- WinEvent ----

WinEvent::WinEvent() = default;

// An event that was never created, or was moved from, has a null handle here, so close() just logs
// a warning.
WinEvent::~WinEvent() { close(); }

WinEvent::WinEvent(WinEvent&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}

WinEvent& WinEvent::operator=(WinEvent&& other) noexcept {
  if (this != &other) {
    delete eventOf(m_handle);
    m_handle = std::exchange(other.m_handle, nullptr);
  }
  return *this;
}

bool WinEvent::create(const std::string& name, bool manualReset, bool initialState) {
  int err = 0;
  // The suffix keeps an event and a mutex of the same name apart; open() must add the same one to
  // find this event.
  std::unique_ptr<NamedEvent> ev = NamedEvent::create(name + "-evt", manualReset, initialState, &err);
  if (!ev) {
    NR_KLOG(ERROR, "Nerith::Common::WinUtils::WinEvent::create") << "Failed to create event:" << err << KernelObjectLog::cause();
    return false;
  }
  // Reached only once the new event exists, so a failed call leaves the old one held.
  delete eventOf(m_handle);
  m_handle = ev.release();
  return true;
}

bool WinEvent::open(const std::string& name) {
  int err = 0;
  std::unique_ptr<NamedEvent> ev = NamedEvent::open(name + "-evt", false, &err);
  if (!ev) {
    NR_KLOG(ERROR, "Nerith::Common::WinUtils::WinEvent::open") << "Failed to open event:" << err << KernelObjectLog::cause();
    return false;
  }
  delete eventOf(m_handle);
  m_handle = ev.release();
  return true;
}

bool WinEvent::set() {
  constexpr const char* kFn = "Nerith::Common::WinUtils::WinEvent::set";
  if (!m_handle) {
    NR_KLOG(ERROR, kFn) << "Invalid event handle";
    return false;
  }
  int err = 0;
  if (!eventOf(m_handle)->set(&err)) {
    NR_KLOG(ERROR, kFn) << "Failed to set event:" << err;
    return false;
  }
  return true;
}

bool WinEvent::reset() {
  constexpr const char* kFn = "Nerith::Common::WinUtils::WinEvent::reset";
  if (!m_handle) {
    NR_KLOG(ERROR, kFn) << "Invalid event handle";
    return false;
  }
  int err = 0;
  if (!eventOf(m_handle)->reset(&err)) {
    NR_KLOG(ERROR, kFn) << "Failed to reset event:" << err;
    return false;
  }
  return true;
}

void WinEvent::close() {
  if (!m_handle) {
    NR_KLOG(WARN, "Nerith::Common::WinUtils::WinEvent::close") << "Invalid event handle";
    return;
  }
  delete eventOf(m_handle);
  m_handle = nullptr;
}

// ---- WinMutex ----

WinMutex::WinMutex() = default;

WinMutex::~WinMutex() {
  // Must come before close(), which clears the handle that release() needs for unlocking.
  release();
  close();
}

WinMutex::WinMutex(WinMutex&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)), m_owned(std::exchange(other.m_owned, false)) {}

WinMutex& WinMutex::operator=(WinMutex&& other) noexcept {
  if (this != &other) {
    delete mutexOf(m_handle);  // closing the lock file gives a held lock back
    m_handle = std::exchange(other.m_handle, nullptr);
    m_owned = std::exchange(other.m_owned, false);
  }
  return *this;
}

bool WinMutex::create(const std::string& name) {
  int err = 0;
  std::unique_ptr<NamedMutex> m = NamedMutex::open(name + "-mtx", &err);
  if (!m) {
    NR_KLOG(ERROR, "Nerith::Common::WinUtils::WinMutex::create") << "Failed to create mutex:" << err << KernelObjectLog::cause();
    return false;
  }
  delete mutexOf(m_handle);
  m_handle = m.release();
  // Neither close() nor the delete above resets the flag. Left true, it would make acquire()
  // report success on the new mutex without locking it.
  m_owned = false;
  return true;
}

bool WinMutex::acquire(bool tryOnly) const {
  if (!m_handle) {
    NR_KLOG(ERROR, "Nerith::Common::WinUtils::WinMutex::acquire") << "Invalid mutex handle";
    return false;
  }
  // Ownership is a flag and not a count: a repeated acquire() succeeds without locking again, and
  // one release() gives the lock up.
  if (m_owned) return true;
  m_owned = tryOnly ? mutexOf(m_handle)->tryLock() : mutexOf(m_handle)->lock();
  return m_owned;
}

bool WinMutex::acquire(std::chrono::milliseconds timeout) const {
  if (!m_handle) {
    NR_KLOG(ERROR, "Nerith::Common::WinUtils::WinMutex::acquire") << "Invalid mutex handle";
    return false;
  }
  if (m_owned) return true;
  const auto ms = timeout.count() < 0 ? 0 : timeout.count();
  // Capped before the narrowing cast, because 4294967296 ms would wrap to 0 in a 32-bit unsigned;
  // it becomes 2147483647 instead. Negative waits were raised to 0 above.
  m_owned = mutexOf(m_handle)->lockFor(static_cast<unsigned>(std::min<long long>(ms, 0x7FFFFFFF)));
  return m_owned;
}

void WinMutex::release() const {
  constexpr const char* kFn = "Nerith::Common::WinUtils::WinMutex::release";
  if (!m_handle) {
    NR_KLOG(WARN, kFn) << "Invalid mutex handle";
    return;
  }
  if (!m_owned) {
    NR_KLOG(INFO, kFn) << "Mutex was not acquired";
    return;
  }
  if (!mutexOf(m_handle)->unlock()) {
    NR_KLOG(ERROR, kFn) << "Failed to release the mutex";
    return;
  }
  // Cleared only after a successful unlock, so a failed release() can be tried again.
  m_owned = false;
}

void WinMutex::close() {
  if (!m_handle) {
    NR_KLOG(WARN, "Nerith::Common::WinUtils::WinMutex::close") << "Invalid mutex handle";
    return;
  }
  delete mutexOf(m_handle);
  m_handle = nullptr;
}

// ---- WinMutexGuard ----

WinMutexGuard::WinMutexGuard(const WinMutex& mutex, bool tryOnly) : m_mutex(mutex) { m_mutex.acquire(tryOnly); }

// The result is dropped, so the guard exists even after a timeout; its destructor then finds the
// mutex not owned and only logs.
WinMutexGuard::WinMutexGuard(const WinMutex& mutex, std::chrono::milliseconds timeout) : m_mutex(mutex) {
  m_mutex.acquire(timeout);
}

WinMutexGuard::~WinMutexGuard() { m_mutex.release(); }

// ---- COMGuard ----

COMGuard::COMGuard() {
  const int32_t hr = nr::platform::comInitialize(false);
  // Non-negative results are successes, including S_FALSE when COM was already initialized on the
  // thread. Each success must be balanced by one uninitialize call, so the flag is set for all of
  // them.
  if (hr >= 0) {
    m_initialized = true;
    return;
  }
  NR_KLOG(WARN, "Nerith::Common::WinUtils::COMGuard::COMGuard")
      << "Failed to initialize COM. Err code = 0x" << std::hex << std::setw(8) << std::setfill('0')
      << static_cast<uint32_t>(hr);
}

COMGuard::~COMGuard() {
  if (m_initialized) nr::platform::comUninitialize();
}

}  // namespace Nerith::Common::WinUtils
