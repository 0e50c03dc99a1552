/*
 * Builds the text of a log line in a growable memory buffer that a std::ostream writes to as well.
 * Unpadded text is copied straight into the buffer and padded text goes through the stream; both
 * move the same put pointer, so the pieces stay in order. Wide and UTF-16 text is turned into
 * UTF-8 first. Buffers come from a small per-thread pool and return to it when their LogStream is
 * destroyed.
 */
#include "Common/Logger.h"
#include "Common/StringHelper.h"

#include <climits>
#include <cstring>
#include <cwchar>
#include <memory>
#include <streambuf>
#include <vector>

namespace Nerith::Common {
namespace LogDetail {

// A put area over a string kept at its full size; the text is
// [pbase, pptr).
class LineBuf : public std::streambuf {
 public:
  LineBuf() { grow(0); }

  std::size_t used() const { return std::size_t(pptr() - pbase()); }
  const char* text() const { return pbase(); }
  std::size_t capacity() const { return m_store.size(); }
  void clearText() { setp(&m_store[0], &m_store[0] + m_store.size()); }

  void put(const char* s, std::size_t n) {
    if (n > std::size_t(epptr() - pptr())) grow(n);
    std::memcpy(pptr(), s, n);
    advance(n);
  }

 protected:
  // Called by the stream when the put area is full. An eof argument carries no character, so
  // nothing is stored and success is reported.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    grow(1);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n > 0) put(s, std::size_t(n));
    return n;
  }

 private:
  // Doubles the size until `more` bytes fit behind the used ones: with 200 of 256 used and 300 to
  // add, 56 are free, so the store becomes 512. Resizing may move the string, so the put area is
  // set again and the old position restored.
  void grow(std::size_t more) {
    std::size_t n = used();
    std::size_t want = std::max<std::size_t>(256, m_store.size());
    while (want - n < more) want *= 2;
    if (want != m_store.size() || m_store.empty()) m_store.resize(want);
    clearText();
    advance(n);
  }

  void advance(std::size_t n) {
    // pbump() takes an int, so larger distances are covered in steps.
    while (n > std::size_t(INT_MAX)) {
      pbump(INT_MAX);
      n -= std::size_t(INT_MAX);
    }
    pbump(int(n));
  }

  std::string m_store;
};

struct LineBuffer {
  LineBuffer() : os(&buf) {}

  // Back to the state of a new stream.
  void renew() {
    buf.clearText();
    os.clear();
    os.exceptions(std::ios_base::goodbit);
    os.flags(std::ios_base::skipws | std::ios_base::dec);
    os.width(0);
    os.precision(6);
    os.fill(' ');
  }

  // Declared before the stream, which is constructed on its address.
  LineBuf buf;
  std::ostream os;
};

namespace {

constexpr std::size_t kPooled = 4;
// A buffer that one huge line grew beyond this is deleted on release, so the pool doesn't hold on
// to its memory.
constexpr std::size_t kPooledCapacity = 64 * 1024;

// A trivially destructible flag stays readable after the pool is gone.
thread_local bool t_poolGone = false;

struct LinePool {
  ~LinePool() {
    t_poolGone = true;
    for (LineBuffer* b : free) delete b;
  }
  std::vector<LineBuffer*> free;
};

thread_local LinePool t_pool;

LineBuffer* acquire() {
  if (!t_poolGone && !t_pool.free.empty()) {
    LineBuffer* b = t_pool.free.back();
    t_pool.free.pop_back();
    return b;
  }
  return new LineBuffer();
}

// Keeps at most kPooled buffers per thread. If push_back throws, control falls through to the
// delete, so the buffer is not leaked.
void release(LineBuffer* b) {
  if (!b) return;
  if (!t_poolGone && t_pool.free.size() < kPooled && b->buf.capacity() <= kPooledCapacity) {
    b->renew();
    try {
      t_pool.free.push_back(b);
      return;
    } catch (...) {
    }
  }
  delete b;
}

}  // namespace
}  // namespace LogDetail

LogStream::LogStream() : m_buffer(LogDetail::acquire()) {}

LogStream::LogStream(LogStream&& other) noexcept : m_buffer(other.m_buffer) {
  other.m_buffer = nullptr;
  try {
    // The moved-from stream gets a buffer of its own so it stays usable. If that fails its pointer
    // stays null, and ostream() tries again on next use.
    other.m_buffer = LogDetail::acquire();
  } catch (...) {
  }
}

LogStream& LogStream::operator=(LogStream&& other) noexcept {
  std::swap(m_buffer, other.m_buffer);
  return *this;
}

LogStream::~LogStream() { LogDetail::release(m_buffer); }

std::ostream& LogStream::ostream() {
  if (!m_buffer) m_buffer = LogDetail::acquire();
  return m_buffer->os;
}

LogStream& LogStream::operator<<(const char* text) {
  if (text) *this << std::string_view(text);
  return *this;
}

LogStream& LogStream::operator<<(char* text) { return *this << static_cast<const char*>(text); }

LogStream& LogStream::operator<<(const std::string& text) { return *this << std::string_view(text); }

LogStream& LogStream::operator<<(std::string_view text) {
  std::ostream& os = ostream();
  // The direct copy is right only when no padding is due and the stream is healthy. With a width
  // of 5, "ab" must become "   ab", which the stream does before it sets the width back to 0.
  if (os.width() == 0 && os.good())
    m_buffer->buf.put(text.data(), text.size());
  else
    os << text;
  return *this;
}

LogStream& LogStream::operator<<(char c) {
  std::ostream& os = ostream();
  if (os.width() == 0 && os.good())
    m_buffer->buf.put(&c, 1);
  else
    os << c;
  return *this;
}

LogStream& LogStream::operator<<(const wchar_t* text) {
  if (text) *this << std::wstring(text);
  return *this;
}

LogStream& LogStream::operator<<(wchar_t* text) { return *this << static_cast<const wchar_t*>(text); }

LogStream& LogStream::operator<<(const std::wstring& text) {
  std::string utf8 = StringHelper::WideToUtf8(text);
  append(utf8.data(), utf8.size());
  return *this;
}

LogStream& LogStream::operator<<(wchar_t c) { return *this << std::wstring(1, c); }

LogStream& LogStream::operator<<(const char16_t* text) {
  if (text) *this << std::u16string(text);
  return *this;
}

LogStream& LogStream::operator<<(char16_t* text) { return *this << static_cast<const char16_t*>(text); }

LogStream& LogStream::operator<<(const std::u16string& text) {
  std::string utf8 = StringHelper::Utf16ToUtf8(text);
  append(utf8.data(), utf8.size());
  return *this;
}

LogStream& LogStream::operator<<(char16_t c) { return *this << std::u16string(1, c); }

LogStream& LogStream::operator<<(const std::filesystem::path& path) {
  const std::string& native = path.native();
  append(native.data(), native.size());
  return *this;
}

LogStream& LogStream::operator<<(bool value) {
  return *this << (value ? "true" : "false");
}

LogStream& LogStream::operator<<(LogLevel level) {
  static const char* const kTags[] = {"|TRACE|", "|DEBUG|", "|INFO |", "|WARN |", "|ERROR|", "|FATAL|"};
  int i = static_cast<int>(level);
  // Each tag is exactly 7 characters long; a level outside the table writes nothing.
  if (i >= 0 && i <= 5) append(kTags[i], 7);
  return *this;
}

LogStream& LogStream::operator<<(std::ostream& (*manip)(std::ostream&)) {
  manip(ostream());
  return *this;
}

LogStream& LogStream::operator<<(std::ios_base& (*manip)(std::ios_base&)) {
  manip(ostream());
  return *this;
}

LogStream& LogStream::operator<<(std::basic_ios<char>& (*manip)(std::basic_ios<char>&)) {
  manip(ostream());
  return *this;
}

// Unlike the string_view operator this ignores a pending width, which stays set for the next
// formatted insertion.
void LogStream::append(const char* data, std::size_t n) {
  if (!data || !n) return;
  std::ostream& os = ostream();
  if (os.good())
    m_buffer->buf.put(data, n);
  else
    os.write(data, std::streamsize(n));
}

std::size_t LogStream::length() const { return m_buffer ? m_buffer->buf.used() : 0; }

// Not terminated at length(): bytes of an earlier, longer text may follow, so use both together.
const char* LogStream::data() const { return m_buffer ? m_buffer->buf.text() : ""; }

// Drops the text and the error state but keeps flags, precision and fill, which renew() resets as
// well.
void LogStream::reset() {
  if (!m_buffer) return;
  m_buffer->buf.clearText();
  m_buffer->os.clear();
}

std::string LogStream::toString() const { return std::string(data(), length()); }

}  // namespace Nerith::Common
