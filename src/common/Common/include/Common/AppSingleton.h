#pragma once
// Single-instance guard with a message channel. The first instance of a
// program create()s the guard and receives, through the message handler,
// one text from each later instance, which open()s the guard and notify()s.
// The handler runs on a thread of the guard, never on the UI thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Common/CommonExport.h"

namespace Nerith::Common {

class NR_COMMON_EXPORT AppSingleton {
 public:
  // Largest message is kMaxMessage - 1 bytes; the block holds a 4-byte
  // little-endian length and the message bytes.
  static constexpr uint32_t kMaxMessage = 16384;
  static constexpr uint32_t kBufferSize = 4 + kMaxMessage;
  // How long notify() waits for a reader to give the buffer back.
  static constexpr int kWriteWaitMs = 2000;
  // Tests only: the wait notify() uses instead (0 restores kWriteWaitMs).
  static void setWriteWaitMsForTest(int ms);

  AppSingleton();
  // Ends the wait (a running handler is waited for), then closes.
  ~AppSingleton();
  AppSingleton(const AppSingleton&) = delete;
  AppSingleton& operator=(const AppSingleton&) = delete;

  // Makes this process the first instance. Failures of the parts are
  // logged; the result is true.
  bool create(const std::string& name);
  // True when a first instance of `name` runs. When it is false, the
  // decision stays reserved for this object until create() or close(), so
  // two programs starting together never both become the first.
  bool open(const std::string& name);
  void close();
  bool notify(const std::string& message);
  void setMessageHandler(std::function<void(const std::string&)> handler);

  class Implemntation;

 protected:
  std::string readMessage();
  bool writeMessage(const std::string& message);

 private:
  std::function<void(const std::string&)> m_handler;
  std::unique_ptr<Implemntation> m_impl;
};

}  // namespace Nerith::Common
