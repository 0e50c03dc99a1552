#include "Common/AppSingleton.h"

#include "Common/SharedMem.h"
#include "Common/WinUtils.h"
#include "KernelObjectLog.h"
#include "nrplatform/NamedEvent.h"
#include "nrplatform/NamedMutex.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

namespace Nerith::Common {
namespace {

// How long open() and create() wait for another program that is deciding
// whether it is the first instance.
constexpr unsigned kElectionWaitMs = 10000;

void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::atomic<int> g_writeWaitMs{0};

uint32_t getLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

class AppSingleton::Implemntation {
 public:
  WinUtils::WinEvent event;
  WinUtils::WinMutex mutex;
  SharedMem memory;
  // "The buffer is free": set while no message waits to be read. A writer
  // takes it before writing, the first instance gives it back once it has
  // copied the message out, so one message never overwrites another.
  std::unique_ptr<nr::platform::NamedEvent> ready;
  std::unique_ptr<nr::platform::EventWait> wait;
  // Held from an open() that found no first instance until create() or
  // close(): the decision "first or not" is made under it.
  std::unique_ptr<nr::platform::NamedMutex> election;
  // Held by the first instance while it lives.
  std::unique_ptr<nr::platform::NamedMutex> owner;
  std::mutex handlerMutex;

  static void SingletonEventCallback(void* context, unsigned char timedOut);

  void takeElection(const std::string& name) {
    if (election) return;
    int err = 0;
    auto lock = nr::platform::NamedMutex::open(name + "-first", &err);
    if (lock && lock->lockFor(kElectionWaitMs, &err)) election = std::move(lock);
  }
  void endWait() { wait.reset(); }  // waits for a running callback
  static bool firstRuns(const std::string& name) {
    int err = 0;
    auto lock = nr::platform::NamedMutex::open(name + "-owner", &err);
    return lock && !lock->tryLock(&err);
  }
  void giveBack() {
    if (ready) ready->set(nullptr);
  }
  bool write(const std::string& message, bool signal, bool* setResult);
};

void AppSingleton::Implemntation::SingletonEventCallback(void* context, unsigned char /*timedOut*/) {
  NR_KLOG(INFO, "Nerith::Common::AppSingleton::Implemntation::SingletonEventCallback") << "Singleton message received";
  auto* self = static_cast<AppSingleton*>(context);
  if (!self) return;
  Implemntation& d = *self->m_impl;
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard<std::mutex> lock(d.handlerMutex);
    handler = self->m_handler;
  }
  if (!handler) {
    d.giveBack();
    return;
  }
  std::string message = self->readMessage();
  d.giveBack();
  handler(message);
}

bool AppSingleton::Implemntation::write(const std::string& message, bool signal, bool* setResult) {
  constexpr const char* kFn = "Nerith::Common::AppSingleton::writeMessage";
  NR_KLOG(INFO, kFn) << "Acquire mutex for singleton message buffer";
  const int waitMs = g_writeWaitMs.load() > 0 ? g_writeWaitMs.load() : kWriteWaitMs;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // Without the token after the wait the first instance is not reading;
  // write all the same, as a peer without the token does.
  const bool token = ready && ready->wait(waitMs, nullptr);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The reader holds the buffer only while it copies a message out.
  WinUtils::WinMutexGuard guard(mutex, std::max(left, std::chrono::milliseconds(0)));
  bool ok = false;
  if (!mutex.owned()) {
    NR_KLOG(ERROR, kFn) << "Failed to acquire the mutex";
  } else if (message.size() >= kMaxMessage) {
    NR_KLOG(ERROR, kFn) << "Singleton message length exceeded the limit";
  } else if (SharedMem::MappedView view = memory.map(0, 0); !view) {
    NR_KLOG(ERROR, kFn) << "Failed to open file mapping view";
  } else {
    uint8_t length[4];
    putLe32(length, static_cast<uint32_t>(message.size()));
    NR_KLOG(INFO, kFn) << "Write message length to singleton message buffer";
    view.copyFrom(length, 4, 0);
    NR_KLOG(INFO, kFn) << "Write message to singleton message buffer";
    view.copyFrom(reinterpret_cast<const uint8_t*>(message.data()), message.size(), 4);
    NR_KLOG(INFO, kFn) << "Singleton message write done";
    ok = true;
  }
  if (ok && signal) {
    // Signalled while the buffer is still ours, so no writer slips in.
    NR_KLOG(INFO, "Nerith::Common::AppSingleton::notify") << "Singleton message notified";
    *setResult = event.set();
    if (*setResult) return true;
  }
  if (token) giveBack();
  return ok;
}

void AppSingleton::setWriteWaitMsForTest(int ms) { g_writeWaitMs.store(ms); }

AppSingleton::AppSingleton() : m_impl(std::make_unique<Implemntation>()) {}

AppSingleton::~AppSingleton() { m_impl->endWait(); }

bool AppSingleton::create(const std::string& name) {
  constexpr const char* kFn = "Nerith::Common::AppSingleton::create";
  Implemntation& d = *m_impl;
  d.endWait();
  d.owner.reset();
  d.takeElection(name);
  const bool haveEvent = d.event.create(name, false, false);
  if (!haveEvent) NR_KLOG(ERROR, kFn) << "Failed to create singleton event";
  d.mutex.create(name);
  if (!d.memory.create(name + "-mem", kBufferSize)) NR_KLOG(ERROR, kFn) << "Failed to create singleton shared memory";
  int err = 0;
  d.ready = nr::platform::NamedEvent::create(name + "-rdy", false, true, &err);
  auto owner = nr::platform::NamedMutex::open(name + "-owner", &err);
  const bool first = !owner || owner->tryLock(&err);
  if (!first) {
    // A first instance runs already; two first instances would each get
    // only some of the messages.
    NR_KLOG(ERROR, kFn) << "Singleton is owned by another instance";
  } else {
    d.owner = std::move(owner);
    if (d.ready) d.ready->set(nullptr);  // nothing is pending for a new first instance
  }
  auto* event = static_cast<nr::platform::NamedEvent*>(static_cast<void*>(d.event));
  if (first) {
    // The callback takes this lock first: it finds the wait stored, and a
    // handler that destroys this object runs only after create() is done.
    std::lock_guard<std::mutex> lock(d.handlerMutex);
    if (event)
      d.wait = nr::platform::EventWait::start(
          *event, [this] { Implemntation::SingletonEventCallback(this, 0); }, &err);
    if (!d.wait) NR_KLOG(ERROR, kFn) << "Failed to create waitable callback on singleton event";
    d.election.reset();
    return true;
  }
  d.election.reset();
  return true;
}

bool AppSingleton::open(const std::string& name) {
  Implemntation& d = *m_impl;
  d.takeElection(name);  // stays ours when there is no first instance
  // No first instance is the answer of every normal first start, not a
  // failure: the event is opened only when one runs. A stale event of a
  // killed first instance is left alone, since nobody reads it.
  if (!Implemntation::firstRuns(name)) return false;
  if (!d.event.open(name)) return false;
  d.election.reset();
  d.mutex.create(name);
  if (!d.memory.create(name + "-mem", kBufferSize))
    NR_KLOG(ERROR, "Nerith::Common::AppSingleton::open") << "Failed to open singleton shared memory";
  int err = 0;
  d.ready = nr::platform::NamedEvent::open(name + "-rdy", true, &err);
  return true;
}

void AppSingleton::close() {
  Implemntation& d = *m_impl;
  d.endWait();
  d.memory.close();
  d.mutex.release();
  d.mutex.close();
  d.event.close();
  d.ready.reset();
  d.owner.reset();
  d.election.reset();
}

bool AppSingleton::notify(const std::string& message) {
  bool set = false;
  if (!m_impl->write(message, true, &set)) {
    NR_KLOG(ERROR, "Nerith::Common::AppSingleton::notify") << "Failed to write app singleton message";
    return false;
  }
  return set;
}

void AppSingleton::setMessageHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard<std::mutex> lock(m_impl->handlerMutex);
  m_handler = std::move(handler);
}

std::string AppSingleton::readMessage() {
  Implemntation& d = *m_impl;
  WinUtils::WinMutexGuard guard(d.mutex, false);
  SharedMem::MappedView view = d.memory.map(0, 0);
  if (!view || view.length() < 4) return std::string();
  const uint32_t n = getLe32(view.data());
  if (n >= kMaxMessage || n > view.length() - 4) {
    NR_KLOG(ERROR, "Nerith::Common::AppSingleton::readMessage") << "Singleton message length exceeded the limit";
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(view.data()) + 4, n);
}

bool AppSingleton::writeMessage(const std::string& message) { return m_impl->write(message, false, nullptr); }

}  // namespace Nerith::Common
