#pragma once
// The content server over HTTP (libcurl): one handle per thread, answers
// bounded as they arrive, a cancel that ends a waiting transfer at once.
#include "Common.h"
#include "Digest.h"
#include "Memory.h"

#include <curl/curl.h>

#include <cstdint>
#include <string>

namespace lattix::detail {

// The place of a chunk on the content server.
std::string chunkRel(const LattixId& id);

struct Http {
  Http(const Config& c, const Request& r, CancelToken& t) : cfg(c), req(r), cancel(t), h(curl_easy_init()) {}
  ~Http() {
    if (h) curl_easy_cleanup(h);
  }
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  const Config& cfg;
  const Request& req;
  CancelToken& cancel;
  CURL* h;  // one handle per thread: its connection is kept between requests

  LattixText* sink = nullptr;
  int64_t limit = 0;       // most bytes an answer may have
  bool oversize = false;   // the answer went past it and was cut off
  bool errorPage = false;  // the answer's status is not 2xx: its body is not wanted

  static size_t onWrite(char* p, size_t s, size_t n, void* u);
  static int onProgress(void* u, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static curl_socket_t onOpen(void* u, curlsocktype, curl_sockaddr* a);
  static int onClose(void* u, curl_socket_t fd);

  // GET of one object of at most maxBytes; throws a Failure for what
  // retrying cannot mend (an answer past maxBytes: tooLargeCode).
  // Returns false for a network fault (retry). A time limit above 0 bounds
  // the whole exchange, whatever rate the answer comes at.
  bool get(const std::string& rel, LattixText& body, std::string* why, int64_t maxBytes, int tooLargeCode,
           int64_t* bytes = nullptr, long timeLimitMs = 0);
};


}  // namespace lattix::detail
