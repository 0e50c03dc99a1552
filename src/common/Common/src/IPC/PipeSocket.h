#pragma once
// Named pipes as Unix-domain stream sockets: where a pipe name lives on
// disk, how a client opens it, and the one listening socket that every
// server instance of a name shares.
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>
#include <sys/types.h>

namespace Nerith::Common::PipeSocket {

// Socket path of a pipe name ("\\.\pipe\..." in any letter case) inside the
// private "pipes" folder of the run-time directory, which is created. Names
// with other characters than [a-z0-9{}#_.-] after the prefix, or too long
// for a socket address, map to a hash of the name (reached through the
// folder's descriptor when the folder itself is deep). Empty when the name
// has no pipe prefix, no private folder can be had or no path fits; `why`
// then says which ("the pipe path is longer than the system allows: ...").
std::string pathOf(const std::string& pipeName, std::string* why);

// Opens the pipe: a connected, non-blocking, close-on-exec socket, or -1 with a
// Windows number in `error` (2 no such pipe, 5 a listener of another user,
// 231 still busy after the wait). A full backlog counts as every instance
// busy: the open waits up to the servers' default time-out for room.
int open(const std::string& pipeName, int& error);

// Default time-out of a pipe's instances, in milliseconds.
constexpr int kDefaultTimeoutMs = 1000;

// True when the peer of a connected socket runs as this process's user.
bool peerIsOwnUser(int fd, uid_t* peerUid = nullptr);

// Send buffer a connection asks for once its writes run ahead of the
// reader, so that several large frames fit in flight. The system caps it
// (net.core.wmem_max); the reader's side of a Unix-domain stream needs no
// room of its own.
constexpr int kSendBufferBytes = 1024 * 1024;

// Asks for kSendBufferBytes on a connected socket; a refusal keeps the
// system's default.
void growSendBuffer(int fd);

// One listening socket per pipe name and process, shared by the server
// instances of that name; it binds on first use (removing a stale socket
// file that nobody listens on) and unlinks its file when the last instance
// lets go.
class Listener {
 public:
  using Acceptor = boost::asio::local::stream_protocol::acceptor;

  // Throws boost::system::system_error: 2 for a name without a path, 5 when
  // another process listens on the name, or the error of bind/listen.
  static std::shared_ptr<Listener> acquire(boost::asio::io_context& io, const std::string& pipeName);

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  Acceptor& acceptor() { return m_acceptor; }
  const std::string& path() const { return m_path; }

 private:
  Listener(boost::asio::io_context& io, std::string path);
  void bind();

  boost::asio::io_context& m_io;
  std::string m_path;
  Acceptor m_acceptor;
  dev_t m_dev = 0;
  ino_t m_ino = 0;
  bool m_registered = false;
};

}  // namespace Nerith::Common::PipeSocket
