/*
 * Spreads messaging connections over a few io_contexts, each run by one thread. pin() picks or
 * makes a context and returns a hold that counts the connection there until dropped. stop() ends
 * the threads and release() then frees the contexts, in that order. The mutex guards the slot list
 * and the stopped flag, while holds lower the atomic counts without it.
 */
#include "IPC/ConnectionContexts.h"

#include "Common/Logger.h"
#include "nrplatform/Cores.h"

#include <algorithm>
#include <exception>
#include <system_error>

namespace Nerith::Common {
namespace {

// Runs a context until it is stopped; an escaping exception is logged and
// the loop goes on.
void runConnections(boost::asio::io_context* io) {
  for (;;) {
    try {
      io->run();
      return;
    } catch (const std::exception& e) {
      Logger(__FILE__, __LINE__, "Nerith::Common::IPCManager::ConnectionThread", LogLevel::ERROR).Stream()
          << "exception on a messaging connection: " << e.what();
    } catch (...) {
      Logger(__FILE__, __LINE__, "Nerith::Common::IPCManager::ConnectionThread", LogLevel::ERROR).Stream()
          << "unknown exception on a messaging connection";
    }
  }
}

}  // namespace

size_t ConnectionContexts::defaultLimit() {
  // One core gives 2, six give 6 and twelve give 8.
  return std::clamp<size_t>(size_t(nr::platform::usableCores()), 2, 8);
}

ConnectionContexts::ConnectionContexts(size_t limit) : m_limit(std::max<size_t>(limit, 1)) {}

ConnectionContexts::~ConnectionContexts() {
  stop();
  release();
}

ConnectionContexts::Pin ConnectionContexts::pin() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_stopped) return {};
  Slot* best = nullptr;
  for (const auto& slot : m_slots)
    if (!best || slot->pinned->load() < best->pinned->load()) best = slot.get();
  // With a limit of 2, counts {1} lead to a second context, while {1, 1} share the first, as a tie
  // keeps the earlier slot.
  if ((!best || best->pinned->load() > 0) && m_slots.size() < m_limit) {
    auto slot = std::make_unique<Slot>();
    slot->io = std::make_unique<boost::asio::io_context>(1);
    // Keeps run() from returning while nothing is queued.
    slot->work = std::make_unique<boost::asio::io_context::work>(*slot->io);
    try {
      slot->thread = std::thread(runConnections, slot->io.get());
      best = slot.get();
      m_slots.push_back(std::move(slot));
    } catch (const std::system_error& e) {
      Logger(__FILE__, __LINE__, "Nerith::Common::IPCManager::ConnectionThread", LogLevel::ERROR).Stream()
          << "no thread for messaging connections: " << e.what();
    }
  }
  if (!best) return {};
  auto pinned = best->pinned;
  ++*pinned;
  // The deleter runs even for a null pointer. It shares the counter, not the slot, so a hold may
  // outlive release().
  return {best->io.get(), std::shared_ptr<void>(nullptr, [pinned](void*) { --*pinned; })};
}

void ConnectionContexts::stop() {
  std::vector<Slot*> slots;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    for (const auto& slot : m_slots) slots.push_back(slot.get());
  }
  // Outside the lock, so that a handler waiting for the mutex can finish before its thread is
  // joined.
  for (Slot* slot : slots) slot->io->stop();
  for (Slot* slot : slots)
    if (slot->thread.joinable()) slot->thread.join();
}

void ConnectionContexts::release() {
  std::vector<std::unique_ptr<Slot>> slots;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    slots.swap(m_slots);
  }
  for (auto& slot : slots) {
    slot->work.reset();
    slot->io.reset();
  }
}

size_t ConnectionContexts::running() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_slots.size();
}

}  // namespace Nerith::Common
