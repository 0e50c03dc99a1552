/*
 * Sends HTTP requests through libcurl. Post and Get block the caller in request(), which retries
 * and then calls the handlers; their Async forms queue copies of the arguments on a worker pool
 * that runs the same calls. Stream requests instead run on a thread of their own, or the caller's,
 * and are tracked by id in a table that libcurl's callbacks consult. m_lock guards that table, the
 * installed handlers and the CA path. Stop is final: it raises a process-wide flag that request()
 * checks before, during and after each transfer.
 */
#include "NetworkEngine.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>
#include <unordered_map>

#include "DebugLog.h"
#include "StringUtils.h"
#include "nrplatform/InternetSettings.h"
#include "nrplatform/NetworkAdapters.h"
#include "nrplatform/TlsRoots.h"

namespace corvalo_sdk {

// What one stream request needs while it runs. libcurl gets the addresses of `id` and `headers`,
// so the task must stay alive and in place until the transfer has ended.
struct NerithNetworkEngine::StreamTask {
  NerithNetworkEngine* engine;
  std::string url;
  int id;
  std::string headers;
};

namespace {

std::atomic<bool> g_curlReady{false};
std::mutex g_curlInitLock;

std::mutex g_delayLock;
std::minstd_rand g_delayGenerator;
std::time_t g_delaySeedSecond = -1;

// Set once by Stop, for the rest of the process.
std::atomic<bool> g_stopping{false};
// Guards the sleep on g_stopWakeup. g_stopping is atomic, yet Stop sets it under this lock;
// otherwise the notification could fall between a waiter's check and its sleep and be missed.
std::mutex g_stopLock;
std::condition_variable g_stopWakeup;

std::mutex g_hookLock;
std::function<void(int)> g_retryWaitHook;
// How many of the coming createEasyHandle calls shall fail.
std::atomic<int> g_failEasyHandles{0};

// Sets libcurl up once, whichever thread comes first. The flag is stored with release after the
// call has returned, so a thread that reads true also sees the finished set-up and can skip the
// lock.
void initHttpLibrary() {
  if (g_curlReady.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(g_curlInitLock);
  if (g_curlReady.load(std::memory_order_relaxed)) return;
  curl_global_init(CURL_GLOBAL_ALL);
  g_curlReady.store(true, std::memory_order_release);
}

CURL* createEasyHandle() {
  int pending = g_failEasyHandles.load();
  // Takes one failure off the count. When another thread changed it first, the exchange reloads
  // `pending` and the loop looks again, so the count never drops below zero. After
  // FailEasyHandles(2), two calls give null and the third a real handle.
  while (pending > 0) {
    if (g_failEasyHandles.compare_exchange_weak(pending, pending - 1)) return nullptr;
  }
  return curl_easy_init();
}

// Collects a reply body or header text up to its bound; taking less than it
// is given makes the transfer fail (CURLE_WRITE_ERROR).
size_t appendText(char* data, size_t size, size_t count, void* target) {
  const size_t n = size * count;
  if (!target || !data) return n;
  auto* text = static_cast<std::string*>(target);
  // The min keeps the unsigned subtraction from wrapping. With 10 bytes of room left, a piece of
  // 11 is refused whole, not cut.
  if (n > NerithNetworkEngine::kMaxReplyBytes - std::min(text->size(), NerithNetworkEngine::kMaxReplyBytes)) return 0;
  text->append(data, n);
  return n;
}

// 1 to 1999 ms.
int retryDelayMs() {
  // The lock covers both the generator and its seed time, as neither may be used by two threads at
  // once. Seeding happens once per second, so calls within the same second continue one sequence
  // instead of all getting the same delay.
  std::lock_guard<std::mutex> lock(g_delayLock);
  const std::time_t now = std::time(nullptr);
  if (now != g_delaySeedSecond) {
    g_delayGenerator.seed(static_cast<std::minstd_rand::result_type>(now));
    g_delaySeedSecond = now;
  }
  // A draw of 34000 gives 34000 % 32768 = 1232, which is below 2000 and stays. A draw of 4000
  // gives 0 and is raised to 1.
  const int value = static_cast<int>(g_delayGenerator() % 32768u) % 2000;
  return value == 0 ? 1 : value;
}

// Sleeps for a random delay but returns early once the engine stops. The hook is told the delay
// before the sleep and runs under g_hookLock, so it must not call SetRetryWaitHook itself.
void waitRetryDelay() {
  const int ms = retryDelayMs();
  {
    std::lock_guard<std::mutex> lock(g_hookLock);
    if (g_retryWaitHook) g_retryWaitHook(ms);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> lock(g_stopLock);
  g_stopWakeup.wait_until(lock, deadline, [] { return g_stopping.load(); });
}

// Aborts a transfer under way once the engine stops.
int abortWhenStopping(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return g_stopping.load() ? 1 : 0; }

// Redirect codes count as success too. Status 0, meaning that no reply came, does not.
bool successStatus(long status) { return status >= 200 && status <= 399; }

std::string traceIdOf(const std::string& headerText) {
  const std::map<std::string, std::string> headers = ParseResponseHeaders(headerText);
  const auto it = headers.find("X-Trace-Id");
  return it == headers.end() ? std::string() : it->second;
}

// Hands one piece of a stream to its handler. The entry is looked up anew for each piece, which is
// how a cancellation is noticed: taking 0 bytes makes libcurl end the transfer with a write error.
// The entry is a copy, so the handler runs without the engine's lock.
size_t streamWrite(char* data, size_t size, size_t count, void* idAddress) {
  if (!idAddress) return size * count;
  const int id = *static_cast<int*>(idAddress);
  const StreamRequestEntry entry = NerithNetworkEngine::Instance()->FindStreamRequest(id);
  if (entry.state == StreamCancelled) return 0;
  if (entry.onData && data && size * count != 0) entry.onData(id, std::vector<char>(data, data + size * count));
  return size * count;
}

int streamProgress(void* idAddress, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
  // The total is 0 as long as the size is unknown, so no progress is reported then. Returning 0
  // lets the transfer go on; cancelling works through streamWrite.
  if (!idAddress || total <= 0) return 0;
  const int id = *static_cast<int*>(idAddress);
  const StreamRequestEntry entry = NerithNetworkEngine::Instance()->FindStreamRequest(id);
  if (entry.state != StreamCancelled && entry.onProgress)
    entry.onProgress(id, static_cast<long long>(total), static_cast<long long>(received));
  return 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace detail {
void SetRetryWaitHook(std::function<void(int)> hook) {
  std::lock_guard<std::mutex> lock(g_hookLock);
  g_retryWaitHook = std::move(hook);
}
void FailEasyHandles(int n) { g_failEasyHandles.store(n); }
}  // namespace detail

// Splits header text into names and values. Lines without a colon, such as the status line, are
// skipped. When a name occurs more than once, as it can when redirects add the headers of several
// replies, the last value wins.
std::map<std::string, std::string> ParseResponseHeaders(const std::string& text) {
  std::map<std::string, std::string> out;
  std::vector<std::string> lines;
  SplitString(text, "\r\n", lines);
  for (const std::string& line : lines) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Steps over the colon and one space: in "X-Trace-Id: abc" the colon is at 10 and the value
    // starts at 12. The check is needed because substr throws when the start lies past the end, as
    // it would for "Name:".
    out[line.substr(0, colon)] = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string();
  }
  return out;
}

std::vector<std::string> BuildRequestHeaders(bool post, size_t bodyLength, const char* headersJson) {
  std::vector<std::string> lines;
  // A header line without a value tells libcurl to leave that header out. Otherwise it may
  // announce a larger body with "Expect: 100-continue" and hold the body back until the server
  // answers.
  if (post && bodyLength > 1024) lines.push_back("Expect:");
  if (headersJson && *headersJson) {
    fpjson::JsonObject headers;
    // Text that is not a JSON object adds no headers, and the request still goes out.
    if (headers.Parse(headersJson) && headers.Root()->type == fpjson::JsonObjectType) {
      for (const fpjson::JsonNode* m = headers.Root()->firstChild; m; m = m->next) {
        const std::string name = m->key.value_or(std::string());
        lines.push_back(FormatString("%s: %s", name.c_str(), headers.MemberText(name).c_str()));
      }
    }
  }
  return lines;
}

// The engine is never deleted, so worker threads and exit handlers can use the pointer until the
// process ends.
NerithNetworkEngine* NerithNetworkEngine::Instance() {
  static NerithNetworkEngine* const engine = new NerithNetworkEngine();
  return engine;
}

// libcurl (and the TLS library under it) is set up with the engine, so its
// own exit-time clean-up comes after anything registered later.
NerithNetworkEngine::NerithNetworkEngine() : m_workerPool(std::make_unique<ThreadPool>(8, "")) { initHttpLibrary(); }

// The flag goes up before the pool is stopped, so that workers waiting for a retry or inside a
// transfer see it and return early. Nothing lowers it again: later requests return -1 at once.
void NerithNetworkEngine::Stop() {
  {
    std::lock_guard<std::mutex> lock(g_stopLock);
    g_stopping = true;
  }
  g_stopWakeup.notify_all();
  m_workerPool->stop();
}

bool NerithNetworkEngine::Stopped() const { return g_stopping.load(); }

void NerithNetworkEngine::SetErrorMessageHandler(ErrorMessageHandler handler) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_errorMessageHandler = std::move(handler);
}

void NerithNetworkEngine::SetRequestReportHandler(RequestReportHandler handler) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_requestReportHandler = std::move(handler);
}

void NerithNetworkEngine::SetCaFile(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_caFile = path;
}

// Returns a copy, so the handler can be called without m_lock and stays valid when another thread
// replaces it.
RequestReportHandler NerithNetworkEngine::reportHandler() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_requestReportHandler;
}

// Keeps letters, digits and "-_.*" and writes every other byte as '%' and two upper-case digits,
// so "a b" becomes "a%20b". The bytes are read as unsigned, since a negative char would index
// outside the digit table.
std::string NerithNetworkEngine::UrlEncode(const char* text) {
  std::string out;
  if (!text) return out;
  static const char hex[] = "0123456789ABCDEF";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    const unsigned char c = *p;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '*') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// Turns '+' into a space and %XX into its byte: "a+b%21" gives "a b!". A '%' without two hex
// digits after it is kept as it stands, so "50%" comes back unchanged.
std::string NerithNetworkEngine::UrlDecode(const char* text) {
  std::string out;
  if (!text) return out;
  const size_t n = std::strlen(text);
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '%') {
      const int hi = i + 1 < n ? hexValue(text[i + 1]) : -1;
      const int lo = i + 2 < n ? hexValue(text[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
      out += c;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

UrlParts NerithNetworkEngine::ParseUrl(const char* url) {
  UrlParts parts;
  if (!url || !*url) return parts;
  const std::string text(url);
  const size_t sep = text.find("://");
  if (sep == std::string::npos) return parts;
  parts.scheme = text.substr(0, sep);
  const size_t start = sep + 3;
  const size_t slash = text.find('/', start);
  if (slash == std::string::npos) {
    parts.authority = text.substr(start);
  } else {
    parts.authority = text.substr(start, slash - start);
    const size_t q = text.find('?', slash);
    const size_t h = text.find('#', slash);
    // Only a '?' before the '#' starts a query. One after it belongs to the fragment, which the
    // next branch covers.
    if (q != std::string::npos && h != std::string::npos && q < h) {
      parts.path = text.substr(slash, q - slash);
      parts.query = text.substr(q, h - q);
      parts.fragment = text.substr(h);
    } else if (h != std::string::npos) {
      parts.path = text.substr(slash, h - slash);
      parts.fragment = text.substr(h);
    } else if (q != std::string::npos) {
      parts.path = text.substr(slash, q - slash);
      parts.query = text.substr(q);
    } else {
      parts.path = text.substr(slash);
    }
  }
  parts.host = parts.authority;
  const size_t colon = parts.authority.find(':');
  if (colon != std::string::npos) {
    parts.host = parts.authority.substr(0, colon);
    parts.port = parts.authority.substr(colon + 1);
  }
  return parts;
}

bool NerithNetworkEngine::HasQuery(const char* url) { return url && std::strchr(url, '?') != nullptr; }

// Builds the query with its leading '?', or "" when the text is not a JSON object or has no
// members. {"b":"x y","a":1}, sorted and encoded, gives "?a=1&b=x%20y". Unsorted pairs come in the
// order of the hash map, which is not that of the document, so use `sorted` where the order
// matters.
std::string NerithNetworkEngine::BuildQuery(const char* jsonObjectText, bool encode, bool sorted) {
  std::string out;
  if (!jsonObjectText || !*jsonObjectText) return out;
  fpjson::JsonObject object;
  if (!object.Parse(jsonObjectText) || object.Root()->type != fpjson::JsonObjectType) return out;
  std::vector<std::pair<std::string, std::string>> pairs;
  if (sorted) {
    std::map<std::string, std::string> map;
    for (const fpjson::JsonNode* m = object.Root()->firstChild; m; m = m->next) {
      const std::string name = m->key.value_or(std::string());
      map[name] = object.MemberText(name);
    }
    pairs.assign(map.begin(), map.end());
  } else {
    std::unordered_map<std::string, std::string> map;
    for (const fpjson::JsonNode* m = object.Root()->firstChild; m; m = m->next) {
      const std::string name = m->key.value_or(std::string());
      map[name] = object.MemberText(name);
    }
    pairs.assign(map.begin(), map.end());
  }
  for (const auto& [name, value] : pairs) {
    out += out.empty() ? '?' : '&';
    out += encode ? UrlEncode(name.c_str()) : name;
    out += '=';
    out += encode ? UrlEncode(value.c_str()) : value;
  }
  return out;
}

// Adds to `out` without clearing it, and the result tells whether `out` holds anything at the end,
// entries from before the call included. Pieces without '=' are skipped. The first '=' separates,
// so "a=b=c" gives "a" the value "b=c".
bool NerithNetworkEngine::ParseQuery(const char* url, std::map<std::string, std::string>* out) {
  if (!url || !*url || !out) return false;
  const char* mark = std::strrchr(url, '?');
  if (!mark) return !out->empty();
  std::vector<std::string> pieces;
  SplitString(std::string(mark + 1), "&", pieces);
  for (const std::string& piece : pieces) {
    const size_t eq = piece.find('=');
    if (eq == std::string::npos) continue;
    (*out)[UrlDecode(piece.substr(0, eq).c_str())] = UrlDecode(piece.substr(eq + 1).c_str());
  }
  return !out->empty();
}

// True means only that the text parsed as JSON. An output whose field is missing or of the wrong
// type is left as it was, so set defaults before the call: a "retcode" sent as a string does not
// change *retcode, and a null "data" leaves `data` alone.
bool NerithNetworkEngine::ParseResponse(const char* text, fpjson::JsonObject* whole, int* retcode,
                                        std::string* message, fpjson::JsonObject* data) {
  if (!text || !*text) return false;
  fpjson::JsonObject parsed;
  if (!parsed.Parse(text)) return false;
  const fpjson::JsonNode* root = parsed.Root();
  if (root->type == fpjson::JsonObjectType) {
    auto find = [root](const char* key) -> const fpjson::JsonNode* {
      for (const fpjson::JsonNode* m = root->firstChild; m; m = m->next) {
        if (fpjson::CompareKeys(m->key ? m->key->c_str() : nullptr, key) == 0) return m;
      }
      return nullptr;
    };
    if (const fpjson::JsonNode* n = find("retcode"); n && retcode) {
      if (n->type == fpjson::JsonInt || n->type == fpjson::JsonDouble) *retcode = static_cast<int>(n->intValue);
    }
    if (const fpjson::JsonNode* n = find("message"); n && message && n->type == fpjson::JsonString) *message = n->text;
    if (const fpjson::JsonNode* n = find("data"); n && data && n->type != fpjson::JsonNull) parsed.Get("data", *data);
  }
  if (whole) *whole = parsed;
  return true;
}

// The return value is 0 on every path; the answer is in `out`, which stays untouched when there is
// no proxy. A configuration script is asked first, or automatic detection when that is on or the
// settings cannot be read. The fixed proxy setting is the fallback when neither finds one.
int NerithNetworkEngine::DetectProxy(const std::string& url, std::string& out) {
  if (ToWideString(url).empty()) return 0;
  // The session of the stand-in always opens and takes its time-outs.
  nr::platform::internet::ProxyConfig config;
  const bool read = nr::platform::internet::currentUserProxyConfig(config);
  std::string proxy;
  bool found = false;
  if (read && !config.autoConfigUrl.empty()) {
    found = nr::platform::internet::proxyForUrl(url, false, config.autoConfigUrl, proxy);
  } else if (!read || config.autoDetect) {
    found = nr::platform::internet::proxyForUrl(url, true, "", proxy);
  }
  if (!found) proxy = read ? config.proxy : std::string();
  if (proxy.empty()) return 0;
  out = ToMultiByteString(ToWideString(proxy));
  std::vector<std::string> entries;
  SplitString(out, ";", entries);
  if (!entries.empty()) {
    const UrlParts parts = ParseUrl(url.c_str());
    for (const std::string& entry : entries) {
      std::vector<std::string> pair;
      SplitString(entry, "=", pair);
      // Picks the entry for the URL's scheme: from "http=a:80;https=b:443" an https URL takes
      // "b:443". A plain "host:8080" has no '=' and stays in `out` as it is.
      if (pair.size() == 2 && pair[0] == parts.scheme) {
        out = pair[1];
        break;
      }
    }
  }
  return 0;
}

std::string NerithNetworkEngine::GetMacAddress() {
  std::string result = "FFFFFFFFFFFF";
  std::vector<nr::platform::NetworkAdapter> adapters;
  if (!nr::platform::networkAdapters(adapters)) return result;
  for (const auto& adapter : adapters) {
    if (adapter.ipAddress == "0.0.0.0") continue;
    result.clear();
    for (uint8_t b : adapter.address) result += FormatString("%02X", b);
    return result;
  }
  return result;
}

// Sets what request() and the stream requests share. The total time limit and the targets for body
// and headers are left to the caller. libcurl copies the strings it is given here, so the local
// ones may go out of scope.
void NerithNetworkEngine::applyCommonOptions(void* handle, const std::string& url) {
  CURL* h = static_cast<CURL*>(handle);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  // A bounded chain of redirects, never from https down to http.
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  const bool secure = strncasecmp(url.c_str(), "https://", 8) == 0;
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  // Transfers run on several threads, and without this libcurl may use signals for its time-outs,
  // which is not thread-safe.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, appendText);
  std::string roots;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    roots = m_caFile;
  }
  // The engine's own CA file comes first, then the platform's extra roots. If both are empty,
  // libcurl keeps its default roots.
  if (roots.empty()) roots = nr::platform::extraTlsRootsFile();
  if (!roots.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, roots.c_str());
  std::string proxy;
  if (DetectProxy(url, proxy) == 0 && !proxy.empty()) curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
}

// Makes up to retries + 1 attempts and returns 0 for a last HTTP status of 200 to 399 and -2 for
// others. It returns -1 when the engine is stopped or no handle could be made; no handler is
// called in those cases.
int NerithNetworkEngine::request(bool post, const char* url, const char* body, size_t bodyLength,
                                 const ResponseHandler& onResponse, const FailureHandler& onFailure,
                                 const char* headersJson, int timeoutSeconds, int retries) {
  initHttpLibrary();
  const std::string target = url ? url : "";
  // Without a body the length must be 0, or libcurl would read that many bytes from the empty
  // string passed below.
  if (!body) bodyLength = 0;
  int status = -1;
  int remaining = retries > 0 ? retries : 0;
  while (remaining >= 0) {
    if (g_stopping.load()) return -1;
    CURL* h = createEasyHandle();
    if (!h) {
      // A handle that cannot be made uses up one attempt, without a delay.
      --remaining;
      continue;
    }
    // New for each attempt, so that part of a failed reply never mixes with the next one.
    std::string replyBody, replyHeaders;
    applyCommonOptions(h, target);
    curl_slist* headerList = nullptr;
    for (const std::string& line : BuildRequestHeaders(post, bodyLength, headersJson))
      headerList = curl_slist_append(headerList, line.c_str());
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    if (headerList) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList);
    if (post) {
      // libcurl keeps this pointer and does not copy the body, so `body` must stay valid until the
      // transfer has ended. The size is given on its own because the body may contain zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body : "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyLength));
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendText);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &replyBody);
    if (post) curl_easy_setopt(h, CURLOPT_POST, 1L);
    else curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // Limits each attempt on its own; the whole call can take this long several times over, plus
    // the delays.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &replyHeaders);
    // libcurl calls the progress function only with this switched off, and that function is what
    // lets Stop break off a running transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abortWhenStopping);
    const CURLcode curlCode = curl_easy_perform(h);

    long httpStatus = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &httpStatus);
    status = successStatus(httpStatus) ? 0 : -2;
    curl_easy_cleanup(h);
    curl_slist_free_all(headerList);
    // A stopped engine calls no handler and reports nothing.
    if (g_stopping.load()) return -1;

    int next = 0;
    bool finalFailure = false;
    if (curlCode == CURLE_OK && successStatus(httpStatus)) {
      if (onResponse) onResponse(replyBody.c_str());
    } else if (httpStatus == 429 || curlCode == CURLE_WRITE_ERROR) {
      // Too many requests, or a reply over its bound: asking again changes
      // nothing.
      finalFailure = true;
    } else if (remaining > 0) {
      // `next` is the number of attempts still allowed. With retries at 3, an answer of 500 allows
      // one more, two in all, while a failed connection goes 3, 2, 1 and makes four. The delay
      // applies only when a server answered; without any status the next attempt follows at once.
      next = httpStatus >= 400 && httpStatus <= 599 ? 1 : remaining;
      if (httpStatus != 0) waitRetryDelay();
    } else {
      finalFailure = true;
    }
    if (finalFailure) {
      std::string message;
      // An HTTP error reaches onResponse as a made-up reply such as
      // {"retcode":-1,"message":"..."}, so callers read it like a reply from the service.
      // onFailure is for failures without such a message, for instance when no server answered.
      if (httpStatus >= 400) {
        ErrorMessageHandler textOf;
        {
          std::lock_guard<std::recursive_mutex> lock(m_lock);
          textOf = m_errorMessageHandler;
        }
        message = textOf ? textOf(static_cast<int>(httpStatus)) : curl_easy_strerror(curlCode);
      }
      if (!message.empty()) {
        fpjson::JsonObject envelope;
        envelope.Add("retcode", -1);
        envelope.Add("message", message);
        if (onResponse) onResponse(envelope.ToString().c_str());
      } else if (onFailure) {
        onFailure();
      }
      // The body may carry device identifiers: only its length is logged.
      FPLOG(ERROR) << "http request failed, url is:" << target << ", response is:" << replyBody
                   << ", http code is:" << httpStatus << ", curl code is:" << static_cast<int>(curlCode)
                   << ", request body length is:" << bodyLength;
    }
    // Runs once for each attempt that gets this far, those to be retried included, and so can fire
    // several times for one call.
    if (const RequestReportHandler report = reportHandler()) {
      report(target.c_str(), static_cast<int>(curlCode), "", replyBody.c_str(), httpStatus,
             traceIdOf(replyHeaders).c_str(), "");
    }
    if (next <= 0) break;
    remaining = next - 1;
  }
  return status;
}

int NerithNetworkEngine::Post(const char* url, const char* body, const size_t* bodyLength, ResponseHandler onResponse,
                              FailureHandler onFailure, const char* headersJson, int timeoutSeconds, int retries) {
  return request(true, url, body, bodyLength ? *bodyLength : 0, onResponse, onFailure, headersJson, timeoutSeconds,
                 retries);
}

int NerithNetworkEngine::Get(const char* url, ResponseHandler onResponse, FailureHandler onFailure,
                             const char* headersJson, int timeoutSeconds, int retries) {
  return request(false, url, nullptr, 0, onResponse, onFailure, headersJson, timeoutSeconds, retries);
}

// Copies the arguments, because the caller's buffers may be gone when a worker gets to them. The
// returned 0 says only that the request was queued; its outcome comes through the handlers, on a
// worker thread. A null bodyLength sends an empty body.
int NerithNetworkEngine::PostAsync(const char* url, const char* body, const size_t* bodyLength,
                                   ResponseHandler onResponse, FailureHandler onFailure, const char* headersJson,
                                   int timeoutSeconds, int retries) {
  std::string urlCopy = url ? url : "";
  std::string bodyCopy = body && bodyLength ? std::string(body, *bodyLength) : std::string();
  std::string headersCopy = headersJson ? headersJson : "";
  m_workerPool->commit([this, urlCopy, bodyCopy, headersCopy, onResponse, onFailure, timeoutSeconds, retries] {
    const size_t length = bodyCopy.size();
    Post(urlCopy.c_str(), bodyCopy.data(), &length, onResponse, onFailure, headersCopy.c_str(), timeoutSeconds,
         retries);
  });
  return 0;
}

int NerithNetworkEngine::GetAsync(const char* url, ResponseHandler onResponse, FailureHandler onFailure,
                                  const char* headersJson, int timeoutSeconds, int retries) {
  std::string urlCopy = url ? url : "";
  std::string headersCopy = headersJson ? headersJson : "";
  m_workerPool->commit([this, urlCopy, headersCopy, onResponse, onFailure, timeoutSeconds, retries] {
    Get(urlCopy.c_str(), onResponse, onFailure, headersCopy.c_str(), timeoutSeconds, retries);
  });
  return 0;
}

// Returns the request's id, or -1 without a URL. With runOnCaller the call blocks until the
// transfer is over, so onStart, used only in that mode, is the one way to learn the id in time to
// cancel. Otherwise a detached thread does the work, and handlers may run before this call
// returns.
int NerithNetworkEngine::StartStreamRequest(const char* url, StreamProgressHandler onProgress,
                                            StreamDataHandler onData, StreamCompleteHandler onComplete,
                                            StreamErrorHandler onError, bool runOnCaller, StreamStartHandler onStart) {
  if (!url || !*url) return -1;
  int id = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    id = ++m_lastRequestId;
    StreamRequestEntry entry;
    entry.onProgress = std::move(onProgress);
    entry.onData = std::move(onData);
    entry.onComplete = std::move(onComplete);
    entry.onError = std::move(onError);
    // Entered before the transfer starts, so that the callbacks find the handlers and a
    // cancellation has something to mark.
    m_streamRequests[id] = std::move(entry);
  }
  auto* task = new StreamTask{this, url, id, std::string()};
  if (runOnCaller) {
    if (onStart) onStart(id);
    runStreamRequest(task);
    delete task;
    return id;
  }
  try {
    std::thread([task] {
      task->engine->runStreamRequest(task);
      delete task;
    }).detach();
  } catch (...) {
    {
      std::lock_guard<std::recursive_mutex> lock(m_lock);
      m_streamRequests.erase(id);
    }
    delete task;
    throw;
  }
  return id;
}

// Only marks the entry. The transfer ends when its next piece of data arrives, and
// runStreamRequest then removes the entry. Ids no longer in the table are ignored.
void NerithNetworkEngine::CancelStreamRequest(int id) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  const auto it = m_streamRequests.find(id);
  if (it != m_streamRequests.end()) it->second.state = StreamCancelled;
}

size_t NerithNetworkEngine::StreamRequestCount() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_streamRequests.size();
}

// Returns a copy, so that handlers can be called after the lock is released. An unknown id gives a
// default entry.
StreamRequestEntry NerithNetworkEngine::FindStreamRequest(int id) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  const auto it = m_streamRequests.find(id);
  return it == m_streamRequests.end() ? StreamRequestEntry{} : it->second;
}

// Runs one stream transfer to its end on the current thread and then calls either onComplete or
// onError. Unlike request() it makes a single attempt and sets no limit on the total time, only
// the shared one for connecting.
void NerithNetworkEngine::runStreamRequest(StreamTask* task) {
  initHttpLibrary();
  CURL* h = createEasyHandle();
  if (!h) {
    // No transfer, no handler: the request leaves the table.
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_streamRequests.erase(task->id);
    return;
  }
  applyCommonOptions(h, task->url);
  curl_easy_setopt(h, CURLOPT_URL, task->url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, streamWrite);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, streamProgress);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &task->id);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &task->id);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &task->headers);
  StreamRequestEntry entry;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const auto it = m_streamRequests.find(task->id);
    if (it != m_streamRequests.end()) {
      // A request cancelled before it got here must stay cancelled; streamWrite then refuses its
      // first piece. The handlers are copied now because the entry is erased before they are
      // called at the end.
      if (it->second.state != StreamCancelled) it->second.state = StreamRunning;
      entry = it->second;
    }
  }
  const CURLcode curlCode = curl_easy_perform(h);
  std::string message;
  if (curlCode != CURLE_OK) message = curl_easy_strerror(curlCode);
  long httpStatus = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &httpStatus);
  // A bad status replaces libcurl's own message, and a connection that never got a reply is
  // reported as code 0. libcurl's text remains for transfers that broke off after a good status,
  // cancelled ones among them.
  if (!successStatus(httpStatus)) message = FormatString("http code error, ther http code is:%ld", httpStatus);
  curl_easy_cleanup(h);
  if (const RequestReportHandler report = reportHandler()) {
    report(task->url.c_str(), static_cast<int>(curlCode), message.c_str(), "", httpStatus,
           traceIdOf(task->headers).c_str(), "");
  }
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Erased before the last handler runs, so StreamRequestCount no longer counts this request
    // when that handler asks.
    m_streamRequests.erase(task->id);
  }
  if (message.empty()) {
    if (entry.onComplete) entry.onComplete(task->id, ParseResponseHeaders(task->headers));
  } else if (entry.onError) {
    entry.onError(task->id, message.c_str());
  }
}

}  // namespace corvalo_sdk
