#include "Common/IPCManager.h"

#include "Common/IPCNodeImpl.h"
#include "Common/IPCSyncNodeImpl.h"
#include "Common/Logger.h"
#include "IPC/ConnectionContexts.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>

#include <exception>
#include <system_error>
#include <thread>

namespace Nerith::Common {

struct IPCManager::IOState {
  std::shared_ptr<std::thread> thread;
  std::shared_ptr<boost::asio::io_context> context;
  std::shared_ptr<boost::asio::io_context::work> work;
  std::shared_ptr<boost::asio::io_context::strand> strand;
  // Where the nodes' connections read and write.
  std::shared_ptr<ConnectionContexts> connections;
};

namespace {

// Runs the context until it is stopped. A handler's escaping exception is
// logged and the loop goes on, so one faulty handler does not end the
// process.
void runIoThread(const std::shared_ptr<boost::asio::io_context>& context) {
  for (;;) {
    try {
      context->run();
      return;
    } catch (const std::exception& e) {
      Logger(__FILE__, __LINE__, "Nerith::Common::IPCManager::IOThread", LogLevel::ERROR).Stream()
          << "exception from a messaging handler: " << e.what();
    } catch (...) {
      Logger(__FILE__, __LINE__, "Nerith::Common::IPCManager::IOThread", LogLevel::ERROR).Stream()
          << "unknown exception from a messaging handler";
    }
  }
}

}  // namespace

template <>
IPCManager& StackSingleton<IPCManager>::getInstance() {
  static IPCManager instance;
  return instance;
}

IPCManager::IPCManager() : m_io(std::make_unique<IOState>()) {}

IPCManager::~IPCManager() {
  // A program normally shuts down first; a running thread must not outlive
  // the manager.
  try {
    uninitialize();
  } catch (...) {
  }
}

void IPCManager::initialize() {
  if (m_io->context) {
    Logger(__FILE__, __LINE__, "Nerith::Common::IPCManager::initialize", LogLevel::WARN).Stream()
        << "already initialized";
    return;
  }
  m_io->context = std::make_shared<boost::asio::io_context>();
  m_io->work = std::make_shared<boost::asio::io_context::work>(*m_io->context);
  m_io->strand = std::make_shared<boost::asio::io_context::strand>(*m_io->context);
  m_io->connections = std::make_shared<ConnectionContexts>();
  m_io->thread = std::make_shared<std::thread>([context = m_io->context] { runIoThread(context); });
}

void IPCManager::uninitialize() {
  if (m_io->context) m_io->context->stop();
  if (m_io->thread && m_io->thread->joinable()) {
    if (m_io->thread->get_id() == std::this_thread::get_id())
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                              "IPCManager::uninitialize on the I/O thread");
    m_io->thread->join();
  }
  if (m_io->connections) m_io->connections->stop();
  m_io->thread.reset();
  m_io->work.reset();
  m_io->strand.reset();
  // The context goes next: what is still queued on it, and every node that
  // only its pending work kept, is freed here. The connections' contexts
  // go after it, as the nodes close their connections there.
  m_io->context.reset();
  if (m_io->connections) m_io->connections->release();
  m_io->connections.reset();
}

std::shared_ptr<IPCNode> IPCManager::createNode(IPCAddress address, unsigned int nodeFlags) {
  std::lock_guard<std::mutex> lock(m_nodesLock);
  if (!m_io->context || !m_io->strand) {
    Logger(__FILE__, __LINE__, "Nerith::Common::IPCManager::createNode", LogLevel::ERROR).Stream()
        << "messaging is not initialized, no node for " << address.formatPipeName();
    return nullptr;
  }
  auto it = m_nodes.find(address);
  if (it != m_nodes.end()) {
    if (auto live = it->second.lock()) return live;
  }
  auto node = std::make_shared<IPCNodeImpl>(*m_io->context, *m_io->context, m_io->strand, address, nodeFlags,
                                            m_io->connections);
  node->start();
  if (it != m_nodes.end()) m_nodes.erase(it);
  m_nodes.emplace(address, node);
  return node;
}

std::shared_ptr<IPCSyncNode> IPCManager::createSyncNode(IPCAddress address) {
  return std::make_shared<IPCSyncNodeImpl>(address);
}

void IPCManager::releaseNode(std::shared_ptr<IPCNode>& node) {
  if (!node) return;
  const IPCAddress address = node->address();
  node.reset();
  std::lock_guard<std::mutex> lock(m_nodesLock);
  auto it = m_nodes.find(address);
  if (it != m_nodes.end() && it->second.expired()) m_nodes.erase(it);
}

}  // namespace Nerith::Common
