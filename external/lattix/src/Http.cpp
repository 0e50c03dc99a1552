/*
 * Fetches objects from the content server and builds the paths they are asked for by. get() resets
 * the bound and the flags, sets up the handle and runs the transfer, during which libcurl calls
 * back onWrite for the body, onProgress for a cancel, and onOpen and onClose for the sockets.
 * onWrite can only end a transfer, so it leaves its reason in a flag. get() reads the flags once
 * the transfer is over, and then returns true, returns false for a fault worth another try, or
 * throws.
 */
#include "Http.h"

#include "Paths.h"

#include "nrplatform/TlsRoots.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace lattix {
namespace detail {

size_t Http::onWrite(char* p, size_t s, size_t n, void* u) {
  auto* http = static_cast<Http*>(u);
  // The status comes before the bound: an error page of any size is an
  // error of its status, never an oversized answer.
  long status = 0;
  curl_easy_getinfo(http->h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    http->errorPage = true;
    return 0;  // ends the transfer; the status tells what happened
  }
  // Measured against the room left: with a limit of 100 and 90 bytes held, a piece of 10 is taken
  // and one of 11 ends the transfer before any of it is appended.
  if (static_cast<int64_t>(s * n) > http->limit - static_cast<int64_t>(http->sink->size())) {
    http->oversize = true;
    return 0;  // ends the transfer
  }
  // Room for the whole answer at once when its length is told (within
  // the bound): a large one is not copied as it grows.
  if (http->sink->empty()) {
    // Stays at -1, and reserves nothing, when the server tells no length.
    curl_off_t length = -1;
    if (curl_easy_getinfo(http->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
        length <= http->limit && static_cast<uint64_t>(length) > http->sink->capacity())
      http->sink->reserve(static_cast<size_t>(length));
  }
  http->sink->append(p, s * n);
  if (http->cfg.policy) http->cfg.policy->throttle(static_cast<int64_t>(s * n), http->cancel);
  return s * n;
}

int Http::onProgress(void* u, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Anything but 0 makes libcurl end the transfer.
  return static_cast<CancelToken*>(u)->cancelled() ? 1 : 0;
}

curl_socket_t Http::onOpen(void* u, curlsocktype, curl_sockaddr* a) {
  const int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd >= 0) static_cast<CancelToken*>(u)->addSocket(fd);
  return fd >= 0 ? fd : CURL_SOCKET_BAD;
}

int Http::onClose(void* u, curl_socket_t fd) {
  // Before the close: once closed, the number may be given to another thread's socket, which the
  // token would then take for this one.
  static_cast<CancelToken*>(u)->removeSocket(fd);
  return ::close(fd);
}

bool Http::get(const std::string& rel, LattixText& body, std::string* why, int64_t maxBytes, int tooLargeCode,
         int64_t* bytes, long timeLimitMs) {
  if (!h) failWith(Network, "no HTTP handle");
  body.clear();
  // A chunk gets its full bound at once; other answers get room in onWrite, by the length the
  // server tells.
  if (tooLargeCode == BadChunk && body.capacity() < static_cast<size_t>(maxBytes)) body.reserve(static_cast<size_t>(maxBytes));
  limit = maxBytes;
  oversize = false;
  errorPage = false;
  const std::string url = cfg.server + "/" + rel;
  curl_slist* headers = nullptr;
  if (!req.token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + req.token).c_str());
  // Which task asks, for the server's logs.
  headers = curl_slist_append(headers, (std::string("X-Lattix-Action: ") + actionName(req.action)).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Http::onWrite);
  sink = &body;
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  // Small pieces under a limit, so the pauses between them stay short.
  const int64_t bandwidth = cfg.policy ? cfg.policy->bandwidth() : 0;
  // A sixteenth of the limit, from 1024 up to CURL_MAX_WRITE_SIZE: a limit of 160000 gives pieces
  // of 10000, one of 8000 gives 1024.
  const long piece = bandwidth > 0 ? static_cast<long>(std::clamp<int64_t>(bandwidth / 16, 1024, CURL_MAX_WRITE_SIZE))
                                   : 512L << 10;
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, piece);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Http::onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cancel);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Http::onOpen);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &cancel);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Http::onClose);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &cancel);
  // Keeps libcurl from using signals for its timeouts, which does not go with handles on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 15L);
  // Set on each call because options stay on the handle; 0 means no limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(0L, timeLimitMs));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // At least 1, since 0 would turn the check for a stalled transfer off.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max(1, cfg.lowSpeedTimeS)));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  const std::string roots = nr::platform::extraTlsRootsFile();
  if (!roots.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, roots.c_str());
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle outlives this call, so it must let go of the list before the list is freed; both
  // come before the throws below.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  // Added to the caller's count, also for a transfer that broke off midway.
  if (bytes) *bytes += static_cast<int64_t>(body.size());
  // Asked first, since a cancel also shows as a transfer error; `why` is left as it was.
  if (cancel.cancelled()) return false;
  if (oversize) failWith(tooLargeCode, "answer larger than " + std::to_string(maxBytes) + " bytes for " + url);
  // An error page cut off by onWrite gives a transfer error too, but there the status below
  // decides.
  if (rc != CURLE_OK && !errorPage) {
    if (why) *why = std::string(curl_easy_strerror(rc)) + " (" + url + ")";
    return false;
  }
  if (status == 401) failWith(TokenRefused, "HTTP 401 for " + url);
  if (status == 403) failWith(Forbidden, "HTTP 403 for " + url);
  if (status >= 500) {
    if (why) *why = "HTTP " + std::to_string(status) + " for " + url;
    return false;
  }
  if (status == 404 && rel.rfind("manifest/", 0) == 0) failWith(UnknownBranch, "no such package, branch or password");
  // Also ends here for a redirect, which is not followed, and for a 2xx other than 200.
  if (status != 200) failWith(ServerError, "HTTP " + std::to_string(status) + " for " + url);
  return true;
}

std::string chunkRel(const LattixId& id) {
  const std::string hex = id.hex();
  // An id starting with ab12 lies at chunks/ab/ab12...
  return "chunks/" + hex.substr(0, 2) + "/" + hex;
}

}  // namespace detail

std::string manifestPath(const std::string& package_id, const std::string& branch, const std::string& password) {
  return "manifest/" + package_id + "/" + branch + "/" + md5Hex(password.data(), password.size()) + ".json";
}

std::string manifestOfVersionPath(const std::string& package_id, const std::string& branch,
                                  const std::string& password, const std::string& version) {
  // An empty path tells the caller that this version cannot be a path segment.
  if (!detail::safeSegment(version)) return std::string();
  return "manifest/" + package_id + "/" + branch + "/" + md5Hex(password.data(), password.size()) + "/" + version +
         ".json";
}

}  // namespace lattix
