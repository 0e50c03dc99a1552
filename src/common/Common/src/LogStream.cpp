#include "Common/Logger.h"
#include "Common/StringHelper.h"

#include <cwchar>

namespace Nerith::Common {

LogStream::LogStream() = default;

LogStream::LogStream(LogStream&& other) noexcept : std::ostringstream() { swap(other); }

LogStream& LogStream::operator=(LogStream&& other) noexcept {
  swap(other);
  return *this;
}

LogStream::~LogStream() = default;

LogStream& LogStream::operator<<(const char* text) {
  if (text) static_cast<std::ostream&>(*this) << text;
  return *this;
}

LogStream& LogStream::operator<<(char* text) { return *this << static_cast<const char*>(text); }

LogStream& LogStream::operator<<(const wchar_t* text) {
  if (text) *this << std::wstring(text);
  return *this;
}

LogStream& LogStream::operator<<(wchar_t* text) { return *this << static_cast<const wchar_t*>(text); }

LogStream& LogStream::operator<<(const std::wstring& text) {
  std::string utf8 = StringHelper::WideToUtf8(text);
  write(utf8.data(), std::streamsize(utf8.size()));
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
  write(utf8.data(), std::streamsize(utf8.size()));
  return *this;
}

LogStream& LogStream::operator<<(char16_t c) { return *this << std::u16string(1, c); }

LogStream& LogStream::operator<<(const std::filesystem::path& path) {
  const std::string& native = path.native();
  write(native.data(), std::streamsize(native.size()));
  return *this;
}

LogStream& LogStream::operator<<(bool value) {
  return *this << (value ? "true" : "false");
}

LogStream& LogStream::operator<<(LogLevel level) {
  static const char* const kTags[] = {"|TRACE|", "|DEBUG|", "|INFO |", "|WARN |", "|ERROR|", "|FATAL|"};
  int i = static_cast<int>(level);
  if (i >= 0 && i <= 5) write(kTags[i], 7);
  return *this;
}

LogStream& LogStream::operator<<(std::ostream& (*manip)(std::ostream&)) {
  manip(*this);
  return *this;
}

LogStream& LogStream::operator<<(std::ios_base& (*manip)(std::ios_base&)) {
  manip(*this);
  return *this;
}

LogStream& LogStream::operator<<(std::basic_ios<char>& (*manip)(std::basic_ios<char>&)) {
  manip(*this);
  return *this;
}

void LogStream::append(const char* data, std::size_t n) {
  if (data && n) write(data, std::streamsize(n));
}

std::size_t LogStream::length() const {
  auto pos = const_cast<LogStream*>(this)->rdbuf()->pubseekoff(0, std::ios_base::cur, std::ios_base::out);
  return pos < 0 ? 0 : std::size_t(pos);
}

void LogStream::reset() {
  str(std::string());
  clear();
}

std::string LogStream::toString() const { return str(); }

}  // namespace Nerith::Common
