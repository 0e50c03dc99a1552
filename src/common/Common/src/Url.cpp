/*
 * Holds a URL both as text and as decoded parts, and converts between the two only when needed.
 * Setting text just stores it; the first access to a part parses it, and asking for the text after
 * a change builds it again from the parts. The flags parsed and built say which side is current,
 * and at least one side must be. Setters parse pending text first, change a part and then mark the
 * text stale. Parts are kept unescaped and normalized, so the built text can differ from the text
 * given.
 */
#include "Common/Url.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace Nerith::Common {
namespace {

// These limits count characters. Only the first applies to parsed text; the others guard the
// setters, where they count the unescaped value.
constexpr size_t kMaxUrlText = 8000;
constexpr size_t kMaxPath = 8000;
constexpr size_t kMaxHost = 253;
constexpr size_t kMaxUserInfo = 256;
constexpr size_t kMaxFragment = 256;

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
// The caller must have checked isHex first: whatever is not a digit or A to F is treated as a
// lower-case letter.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return c - 'a' + 10;
}

// Unreserved and sub-delimiter characters.
bool isS(char c) { return isAlpha(c) || isDigit(c) || (c != '\0' && std::strchr("-._~!$&'()*+,;=", c) != nullptr); }
// strchr also finds the terminating zero of the set, so a NUL character has to be ruled out
// separately.
bool isOneOf(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

// The parse sets admit "%" because escapes are still in place at that point. The build sets leave
// it out, so a literal percent sign is written as %25.
bool userInfoParseChar(char c) { return isS(c) || isOneOf(c, ":%"); }
bool pathParseChar(char c) { return isS(c) || isOneOf(c, "@:/%"); }
bool queryParseChar(char c) { return isS(c) || isOneOf(c, "@:/?%"); }
bool fragmentParseChar(char c) { return queryParseChar(c); }

bool userInfoBuildChar(char c) { return isS(c) || c == ':'; }
bool pathBuildChar(char c) { return isS(c) || isOneOf(c, "@:/"); }
// A key must also escape "=", which would end it when parsed again, along with the separators "&"
// and ";" and the "+" that stands for a blank. A value may keep "=", as only a separator ends it.
bool queryKeyBuildChar(char c) { return (isS(c) || isOneOf(c, "@:/?")) && !isOneOf(c, "&+;="); }
bool queryValueBuildChar(char c) { return (isS(c) || isOneOf(c, "@:/?")) && !isOneOf(c, "&+;"); }
bool fragmentBuildChar(char c) { return isS(c) || isOneOf(c, "@:/?"); }

// Empty text passes for any predicate, so callers that need at least one character must test for
// that themselves.
template <typename Pred>
bool allOf(const std::string& text, Pred pred) {
  return std::all_of(text.begin(), text.end(), pred);
}

bool isHexDotColon(char c) { return isHex(c) || c == '.' || c == ':'; }
bool isDigitDot(char c) { return isDigit(c) || c == '.'; }

// Changes ASCII letters only, whatever the locale.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

// Form decoding also turns '+' into a blank.
std::string percentDecode(const std::string& text, bool form) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "%4" the index i + 2 equals the size, so it is
      // refused. "%41" gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))
        throw Url::ParseError("bad %-escape");
      // Decoded characters are not looked at again, so in a form "%2B" stays a plus sign and does
      // not become a blank.
      out.push_back(char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else if (form && c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

template <typename Pred>
std::string percentEncode(const std::string& text, Pred literal, bool blankAsPlus = false) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (blankAsPlus && c == ' ') {
      out.push_back('+');
    } else if (literal(c)) {
      out.push_back(c);
    } else {
      // Without the unsigned type, a byte above 7F could be negative and index outside the digits.
      // E9 is written as "%E9".
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(digits[byte >> 4]);
      out.push_back(digits[byte & 0x0F]);
    }
  }
  return out;
}

// A decimal number without a leading zero (a lone "0" is fine) of at most
// `max`, compared without overflow.
bool isDecimalUpTo(const std::string& text, unsigned max) {
  if (text.empty() || !allOf(text, isDigit)) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  // Five digits are enough for the largest limit used, 65535, and keep stoul from overflowing.
  // "65536" gets past this line and fails the comparison.
  if (text.size() > 5) return false;
  return std::stoul(text) <= max;
}

bool isValidPort(const std::string& text) { return isDecimalUpTo(text, 65535); }

bool isValidIpv4(const std::string& text) {
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    const size_t dot = text.find('.', start);
    const bool last = part == 3;
    // The first three numbers must be followed by a dot and the fourth must not: "1.2.3" fails at
    // its third number and "1.2.3.4.5" at its fourth.
    if (last != (dot == std::string::npos)) return false;
    const std::string number = text.substr(start, last ? std::string::npos : dot - start);
    if (!isDecimalUpTo(number, 255)) return false;
    start = dot + 1;
  }
  return true;
}

// Empty pieces are kept and the result has at least one element, so back() may be used on it.
// "a//b" gives "a", "" and "b".
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t pos = text.find(sep, start);
    parts.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return parts;
}

bool isHexGroup(const std::string& group) { return !group.empty() && group.size() <= 4 && allOf(group, isHex); }

// The full check of an IPv6 address text, as the host setter applies it.
bool isValidIpv6(const std::string& text) {
  if (text.size() < 2 || text.size() > 39) return false;
  const size_t gap = text.find("::");
  const bool hasGap = gap != std::string::npos;
  // Searching from gap + 1 refuses a second "::" and also ":::", whose last two colons match
  // again.
  if (hasGap && text.find("::", gap + 1) != std::string::npos) return false;
  // A single colon at either end is wrong; only "::" may stand there.
  if (text.front() == ':' && gap != 0) return false;
  if (text.back() == ':' && !(hasGap && gap == text.size() - 2)) return false;
  std::vector<std::string> groups;
  if (hasGap) {
    const std::string head = text.substr(0, gap);
    const std::string tail = text.substr(gap + 2);
    if (!head.empty())
      for (auto& g : split(head, ':')) groups.push_back(g);
    if (!tail.empty())
      for (auto& g : split(tail, ':')) groups.push_back(g);
  } else {
    groups = split(text, ':');
  }
  // The address "::" leaves no groups at all, so back() needs this guard.
  if (!groups.empty() && groups.back().find('.') != std::string::npos) {
    if (!isValidIpv4(groups.back())) return false;
    groups.pop_back();
    if (hasGap ? groups.size() > 6 : groups.size() != 6) return false;
  } else if (hasGap ? groups.size() >= 8 : groups.size() != 8) {
    return false;
  }
  return std::all_of(groups.begin(), groups.end(), isHexGroup);
}

// Lower-case groups without leading zeros, the first longest run of two or
// more zero groups as "::"; a dotted IPv4 tail stays as written.
std::string canonicalIpv6(const std::string& text) {
  const auto invalid = [&] { return Url::ParseError("IPv6 [" + text + "] is invalid"); };
  const size_t gap = text.find("::");
  const bool hasGap = gap != std::string::npos;
  std::vector<std::string> head, tail;
  if (hasGap) {
    if (text.find("::", gap + 1) != std::string::npos) throw invalid();
    const std::string h = text.substr(0, gap), t = text.substr(gap + 2);
    if (!h.empty()) head = split(h, ':');
    if (!t.empty()) tail = split(t, ':');
  } else {
    head = split(text, ':');
  }
  // A dotted tail can only be the last group, which sits in tail when there is a gap and in head
  // otherwise.
  std::vector<std::string>& last = hasGap ? tail : head;
  std::string ipv4Tail;
  if (!last.empty() && last.back().find('.') != std::string::npos) {
    if (last.back().size() < 6) throw invalid();
    ipv4Tail = last.back();
    last.pop_back();
  }
  // A dotted IPv4 tail takes the place of two of the eight groups.
  const size_t wanted = ipv4Tail.empty() ? 8 : 6;
  const size_t given = head.size() + tail.size();
  if (hasGap ? given >= wanted : given != wanted) throw invalid();

  std::vector<unsigned> values;
  const auto take = [&](const std::vector<std::string>& groups) {
    for (const auto& g : groups) {
      if (!isHexGroup(g)) throw invalid();
      values.push_back(unsigned(std::stoul(g, nullptr, 16)));
    }
  };
  take(head);
  // Fills the gap with the missing zero groups: "2001:DB8::1" gives three groups, so five zeros go
  // between DB8 and 1. Without a gap the count is zero.
  values.insert(values.end(), wanted - given, 0);
  take(tail);

  size_t bestStart = 0, bestLength = 0;
  for (size_t i = 0; i < values.size();) {
    if (values[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < values.size() && values[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs, so "1:0:0:2:0:0:3:4" becomes
    // "1::2:0:0:3:4". A lone zero group is written as "0", even where the input had "::".
    if (j - i >= 2 && j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  static const char digits[] = "0123456789abcdef";
  const auto hex = [&](unsigned v) {
    std::string s;
    // The loop body runs at least once, so a zero group gives "0" and not an empty string.
    do {
      s.insert(s.begin(), digits[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    return s;
  };
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (bestLength > 0 && i == bestStart) {
      out += "::";
      // The loop's own increment covers the last group of the run. For 2001:db8:0:0:0:0:0:1 the
      // run starts at 2 with length 5, so i becomes 6 and the next group written is number 7.
      i += bestLength - 1;
      continue;
    }
    // After "::" the separator is already there.
    if (!out.empty() && out.back() != ':') out += ':';
    out += hex(values[i]);
  }
  if (!ipv4Tail.empty()) {
    if (out.empty() || out.back() != ':') out += ':';
    out += ipv4Tail;
  }
  return out;
}

// Removes "." and ".." segments and empty segments but a final one.
std::string removeDotSegments(const std::string& path) {
  if (path.empty()) return path;
  const std::vector<std::string> parts = split(path, '/');
  std::vector<std::string> kept;
  // Stops before the last segment, which is handled separately because an empty one there means a
  // trailing slash. "/a/./b/../c" keeps a, adds b and drops it again, then appends c and gives
  // "/a/c".
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing left to remove is dropped, so a path cannot climb above its start.
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  const std::string& last = parts.back();
  if (last == ".") {
    // A final "." names the directory itself, so "/a/." becomes "/a/".
    kept.emplace_back();
  } else if (last == "..") {
    if (!kept.empty()) kept.pop_back();
  } else {
    kept.push_back(last);
  }
  std::string out = path.front() == '/' ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out;
}

bool isDefaultPort(const std::string& scheme, const std::string& port) {
  return (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
}

bool isValidScheme(const std::string& s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  return allOf(s, [](char c) { return isAlpha(c) || isDigit(c) || isOneOf(c, "+-."); });
}

// Takes value into field; true when that changed it.
template <typename T>
bool changeTo(T& field, T value) {
  if (value == field) return false;
  field = std::move(value);
  return true;
}

}  // namespace

// The two errors have different standard bases: ParseError is an invalid_argument for bad input,
// BuildError a runtime_error for parts that do not fit together. A caller that handles both needs
// two handlers or std::exception.
Url::ParseError::ParseError(const std::string& message) : std::invalid_argument(message) {}
Url::ParseError::~ParseError() = default;
Url::BuildError::BuildError(const std::string& message) : std::runtime_error(message) {}
Url::BuildError::~BuildError() = default;

Url::Url() = default;

// Does not check the text; a malformed URL throws on first use of a part or of str().
Url::Url(const std::string& text) : urlText(text), parsed(false), built(false) {}

Url::Url(const Url& other) { assign(other); }

Url::Url(Url&& other) noexcept { assign(std::move(other)); }

Url& Url::operator=(const Url& other) {
  if (this != &other) assign(other);
  return *this;
}

Url& Url::operator=(Url&& other) noexcept {
  if (this != &other) assign(std::move(other));
  return *this;
}

Url& Url::operator=(const std::string& text) { return str(text); }

Url::~Url() = default;

// Copies only what is current. Before parsing, the parts mean nothing and the text is the sole
// source; after a change, the old text is stale and is left out.
void Url::assign(const Url& other) {
  parsed = other.parsed;
  built = other.built;
  if (other.parsed) {
    scheme_ = other.scheme_;
    userInfo_ = other.userInfo_;
    host_ = other.host_;
    port_ = other.port_;
    path_ = other.path_;
    query_ = other.query_;
    fragment_ = other.fragment_;
    ipVersion_ = other.ipVersion_;
    ipFuture_ = other.ipFuture_;
  }
  if (!other.parsed || other.built) urlText = other.urlText;
}

// The source keeps its flags while its strings are moved away, so give it a new value before
// reading it again.
void Url::assign(Url&& other) {
  parsed = other.parsed;
  built = other.built;
  if (other.parsed) {
    scheme_ = std::move(other.scheme_);
    userInfo_ = std::move(other.userInfo_);
    host_ = std::move(other.host_);
    port_ = std::move(other.port_);
    path_ = std::move(other.path_);
    query_ = std::move(other.query_);
    fragment_ = std::move(other.fragment_);
    ipVersion_ = other.ipVersion_;
    ipFuture_ = other.ipFuture_;
  }
  if (!other.parsed || other.built) urlText = std::move(other.urlText);
}

// The old parts stay in place until the next parse replaces them, which is why nothing may read
// them without lazyParse().
Url& Url::str(const std::string& text) {
  urlText = text;
  parsed = false;
  built = false;
  return *this;
}

// Returns the normalized text and not the input: text that has only been set is parsed and rebuilt
// here, so this can throw ParseError as well as BuildError.
std::string Url::str() const {
  if (!built) buildUrl();
  return urlText;
}

Url& Url::clear() {
  scheme_.clear();
  userInfo_.clear();
  host_.clear();
  port_.clear();
  path_.clear();
  query_.clear();
  fragment_.clear();
  urlText.clear();
  ipVersion_ = -1;
  ipFuture_ = false;
  // An empty URL has empty text and empty parts, so both sides are current.
  parsed = true;
  built = true;
  return *this;
}

// Const, yet it fills in members, and there is no lock: even threads that only read a shared Url
// need to synchronize.
void Url::lazyParse() const {
  if (!parsed) parseUrl();
}

void Url::parseUrl() const {
  const std::string& text = urlText;
  if (text.empty()) {
    scheme_.clear();
    userInfo_.clear();
    host_.clear();
    port_.clear();
    path_.clear();
    query_.clear();
    fragment_.clear();
    ipVersion_ = -1;
    ipFuture_ = false;
    parsed = true;
    built = true;
    return;
  }
  if (text.size() > kMaxUrlText) throw ParseError("url text exceeds 8000 characters");

  // All parts are collected in locals, so an error part way leaves the members untouched and
  // parsed false, and the next access throws again.
  std::string scheme, userInfo, host, port, path, queryText, fragment;
  int version = -1;
  bool future = false;
  bool hasQuery = false;

  const auto badPath = [&](const std::string& p) { return ParseError("Path '" + p + "' in '" + text + "' is invalid"); };

  // Whichever delimiter comes first decides the form: a colon ends a scheme, while "/", "?" or "#"
  // means there is none. In "/a:b" the slash comes first, so the colon belongs to the path.
  const size_t first = text.find_first_of(":/?#");
  size_t pos = 0;  // start of the rest
  if (first == std::string::npos) {
    if (!allOf(text, pathParseChar)) throw badPath(text);
    path = text;
    pos = text.size();
  } else {
    if (text[first] == ':') {
      scheme = text.substr(0, first);
      if (!isValidScheme(scheme)) throw ParseError("Scheme in '" + text + "' is invalid");
      pos = first + 1;
    }
    // pos is at most the text's length here, so compare() does not throw; a shorter rest simply
    // does not match.
    if (text.compare(pos, 2, "//") == 0) {
      const size_t start = pos + 2;
      size_t end = text.find_first_of("/?#", start);
      if (end == std::string::npos) end = text.size();
      const std::string authority = text.substr(start, end - start);
      size_t hostStart = 0;
      // The first "@" ends the user info. A second one would land in the host, where no accepted
      // form allows it.
      const size_t at = authority.find('@');
      if (at != std::string::npos) {
        userInfo = authority.substr(0, at);
        if (!allOf(userInfo, userInfoParseChar)) throw ParseError("User info in '" + text + "' is invalid");
        hostStart = at + 1;
      }
      const auto badHost = [&] { return ParseError("bad host in '" + text + "' is invalid"); };
      size_t portColon = std::string::npos;
      if (hostStart < authority.size() && authority[hostStart] == '[') {
        const size_t close = authority.find(']', hostStart);
        if (close == std::string::npos) throw ParseError("unclosed [ in host of '" + text + "'");
        const std::string inner = authority.substr(hostStart + 1, close - hostStart - 1);
        // The form "v", one hexadecimal digit, "." and an address: "[v7.ab]" gives version 7 and
        // host "ab".
        if (inner.size() >= 3 && inner[0] == 'v' && isHex(inner[1]) && inner[2] == '.' &&
            allOf(inner.substr(3), [](char c) { return isS(c) || c == ':'; })) {
          version = hexValue(inner[1]);
          future = true;
          host = inner.substr(3);
        } else if (inner.size() >= 2 && inner.size() <= 254 && allOf(inner, isHexDotColon)) {
          version = 6;
          host = inner;
        } else {
          throw badHost();
        }
        // After the closing bracket only a port may follow.
        if (close + 1 < authority.size()) {
          if (authority[close + 1] != ':') throw badHost();
          portColon = close + 1;
        }
      } else {
        portColon = authority.find(':', hostStart);
        host = authority.substr(hostStart, portColon == std::string::npos ? std::string::npos : portColon - hostStart);
        if (host.size() >= 7 && host.size() <= 254 && allOf(host, isDigitDot)) {
          version = 4;
        } else if (allOf(host, isS)) {
          version = 0;
        } else {
          throw badHost();
        }
      }
      if (portColon != std::string::npos) {
        port = authority.substr(portColon + 1);
        // A colon with nothing behind it is refused too, since an empty port is not a number.
        if (!isValidPort(port)) throw ParseError("Port '" + port + "' in '" + text + "' is invalid");
      }
      pos = end;
    }
    size_t pathEnd = text.find_first_of("?#", pos);
    if (pathEnd == std::string::npos) pathEnd = text.size();
    path = text.substr(pos, pathEnd - pos);
    if (!allOf(path, pathParseChar)) throw badPath(path);
    pos = pathEnd;
    if (pos < text.size() && text[pos] == '?') {
      hasQuery = true;
      size_t queryEnd = text.find('#', pos + 1);
      if (queryEnd == std::string::npos) queryEnd = text.size();
      queryText = text.substr(pos + 1, queryEnd - pos - 1);
      pos = queryEnd;
    }
    if (pos < text.size() && text[pos] == '#') {
      fragment = text.substr(pos + 1);
      if (!allOf(fragment, fragmentParseChar))
        throw ParseError("Fragment '" + fragment + "' in '" + text + "' is invalid");
    }
  }

  // Escapes are decoded only after the text has been split, so an escaped delimiter stays data:
  // "/a%3Fb" is the path "/a?b" without a query.
  scheme = lower(scheme);
  userInfo = percentDecode(userInfo, false);
  host = percentDecode(host, false);
  path = percentDecode(path, false);
  fragment = percentDecode(fragment, false);
  if (!future && version == 0) host = lower(host);
  if (!future && version == 6) host = canonicalIpv6(host);
  // Must follow decoding, so that escaped dots count as well: "/a/%2E%2E/b" becomes "/b".
  path = removeDotSegments(path);

  Query query;
  if (hasQuery && !queryText.empty()) {
    size_t at = 0;
    while (true) {
      // Both "&" and ";" separate entries, and a key may stand without a value: "a=1;b&c=x+y"
      // gives a = "1", b = "" and c = "x y".
      size_t keyEnd = queryText.find_first_of("=;&", at);
      if (keyEnd == std::string::npos) keyEnd = queryText.size();
      const std::string key = queryText.substr(at, keyEnd - at);
      if (!allOf(key, queryParseChar)) throw ParseError("Query key '" + key + "' in '" + text + "' is invalid");
      std::string value;
      size_t entryEnd = keyEnd;
      if (keyEnd < queryText.size() && queryText[keyEnd] == '=') {
        entryEnd = queryText.find_first_of(";&", keyEnd + 1);
        if (entryEnd == std::string::npos) entryEnd = queryText.size();
        value = queryText.substr(keyEnd + 1, entryEnd - keyEnd - 1);
        if (!allOf(value, queryParseChar))
          throw ParseError("Query value '" + value + "' in '" + text + "' is invalid");
      }
      // When a key occurs again, the later value replaces the earlier one.
      query[percentDecode(key, true)] = percentDecode(value, true);
      if (entryEnd >= queryText.size()) break;
      at = entryEnd + 1;
    }
  }

  scheme_ = std::move(scheme);
  userInfo_ = std::move(userInfo);
  host_ = std::move(host);
  port_ = std::move(port);
  path_ = std::move(path);
  query_ = std::move(query);
  fragment_ = std::move(fragment);
  ipVersion_ = int8_t(version);
  ipFuture_ = future;
  parsed = true;
  built = false;
}

// Writes into a local string and replaces urlText last, so a BuildError leaves the old text and
// the flag as they were. Setters accept parts one at a time, and only here are they checked
// against each other.
void Url::buildUrl() const {
  lazyParse();
  std::string out;
  if (!scheme_.empty()) out += scheme_ + ":";
  // Any parsed authority is written, an empty host's too, so the text parses
  // back to the same parts.
  const bool authority = ipVersion_ != -1;
  if (authority) {
    out += "//";
    if (!userInfo_.empty()) out += percentEncode(userInfo_, userInfoBuildChar) + "@";
    if (ipFuture_) {
      static const char digits[] = "0123456789abcdef";
      out += std::string("[v") + digits[ipVersion_ & 0xF] + "." + host_ + "]";
    } else if (ipVersion_ == 6) {
      out += "[" + host_ + "]";
    } else {
      out += host_;
    }
    // Parsing keeps a default port that was written out; it is left out of the text here.
    if (!port_.empty() && !isDefaultPort(scheme_, port_)) out += ":" + port_;
    // A relative path would run into the host: "a.com" and "b" would read as "a.comb".
    if (!path_.empty() && path_[0] != '/') throw BuildError("path must be absolute when a host is set");
  } else {
    if (!userInfo_.empty()) throw BuildError("user info needs a host");
    if (!port_.empty()) throw BuildError("port needs a host");
    // Without a scheme a ":" in the first segment would read as one; "./"
    // keeps it a path.
    const size_t colon = path_.find(':');
    // Without a slash find() returns npos, so any colon counts. "a:b" is written as "./a:b", and
    // parsing removes the "./" again.
    if (scheme_.empty() && colon != std::string::npos && colon < path_.find('/')) out += "./";
  }
  out += percentEncode(path_, pathBuildChar);
  if (!query_.empty()) {
    out += '?';
    bool firstEntry = true;
    for (const auto& [key, value] : query_) {
      if (!firstEntry) out += '&';
      out += percentEncode(key, queryKeyBuildChar, true);
      // An entry without a key keeps its "=", so that it is not lost.
      if (!value.empty() || key.empty()) out += "=" + percentEncode(value, queryValueBuildChar, true);
      firstEntry = false;
    }
  }
  if (!fragment_.empty()) out += "#" + percentEncode(fragment_, fragmentBuildChar);
  urlText = std::move(out);
  built = true;
}

// Prints the built text and then the decoded parts that are set, for diagnostics. It may parse and
// build first, so it can throw like str().
std::ostream& Url::output(std::ostream& out) const {
  if (!built) buildUrl();
  out << "Url<text(" << urlText << ")";
  if (!scheme_.empty()) out << " scheme(" << scheme_ << ")";
  if (!userInfo_.empty()) out << " userInfo(" << userInfo_ << ")";
  if (ipVersion_ != -1) out << " host(" << host_ << ") IPv(" << int(ipVersion_) << ")";
  if (!port_.empty()) out << " port(" << port_ << ")";
  if (!path_.empty()) out << " path(" << path_ << ")";
  if (!query_.empty()) {
    out << " query(";
    for (const auto& [key, value] : query_) out << "[" << key << "=" << value << "]";
    out << ")";
  }
  if (!fragment_.empty()) out << "fragment(" << fragment_ << ") ";
  out << ">";
  return out;
}

// Like the other getters, this may be the call that parses and so throws. The reference is to the
// member itself, so later changes to the object show through it.
const std::string& Url::scheme() const {
  lazyParse();
  return scheme_;
}
const std::string& Url::userInfo() const {
  lazyParse();
  return userInfo_;
}
const std::string& Url::host() const {
  lazyParse();
  return host_;
}
// -1 means no authority, 0 a name or an empty host, 4 and 6 an address of that kind; with
// isIpFuture() it is the digit after the "v".
int8_t Url::ipVersion() const {
  lazyParse();
  return ipVersion_;
}
bool Url::isIpFuture() const {
  lazyParse();
  return ipFuture_;
}
const std::string& Url::port() const {
  lazyParse();
  return port_;
}
const std::string& Url::path() const {
  lazyParse();
  return path_;
}
const Url::Query& Url::query() const {
  lazyParse();
  return query_;
}
const std::string& Url::fragment() const {
  lazyParse();
  return fragment_;
}

Url& Url::scheme(const std::string& s) {
  // The setters check their argument before touching the object, so a refused value changes
  // nothing.
  if (!isValidScheme(s)) throw ParseError("Invalid scheme '" + s + "'");
  // Pending text must be parsed before a part is set; a later parse would otherwise overwrite the
  // new value.
  lazyParse();
  const std::string value = lower(s);
  if (value != scheme_) {
    scheme_ = value;
    // A port that is the default of the new scheme becomes redundant: 443 is cleared on a change
    // from http to https.
    if (isDefaultPort(scheme_, port_)) port_.clear();
    built = false;
  }
  return *this;
}

// Takes unescaped text and checks only its length, since building escapes whatever needs it.
Url& Url::userInfo(const std::string& u) {
  if (u.size() > kMaxUserInfo) throw ParseError("User info is longer than 256 characters '" + u + "'");
  lazyParse();
  if (changeTo(userInfo_, u)) built = false;
  return *this;
}

Url& Url::host(const std::string& h, uint8_t ipVersion) {
  if (h.size() > kMaxHost) throw ParseError("Host is longer than 253 characters '" + h + "'");
  // The text form holds one hexadecimal digit of version.
  if (ipVersion > 15) throw ParseError("Invalid IP version " + std::to_string(ipVersion) + " for host '" + h + "'");
  lazyParse();
  std::string value;
  int version;
  bool future = false;
  if (h.empty()) {
    // An empty host removes the authority; building then fails if user info or a port is still
    // set.
    version = -1;
  } else if (h.size() >= 7 && h.size() <= 254 && allOf(h, isDigitDot)) {
    if (!isValidIpv4(h)) throw ParseError("Invalid IPv4 address '" + h + "'");
    value = h;
    version = 4;
  } else if (ipVersion != 0 && ipVersion != 4 && ipVersion != 6) {
    if (h.size() < 2 || h.size() > 254 || !allOf(h, isHexDotColon))
      throw ParseError("bad future-IP literal '" + h + "'");
    value = h;
    version = ipVersion;
    future = true;
  } else if (h.size() >= 2 && h.size() <= 254 && allOf(h, isHexDotColon)) {
    if (!isValidIpv6(h)) throw ParseError("Invalid IPv6 address '" + h + "'");
    value = canonicalIpv6(h);
    version = 6;
  } else {
    if (!allOf(h, isS)) throw ParseError("Invalid host '" + h + "'");
    value = lower(h);
    version = 0;
  }
  // Version and form belong to the comparison, because the same host text is written differently
  // with another version.
  if (value != host_ || version != ipVersion_ || future != ipFuture_) {
    host_ = std::move(value);
    ipVersion_ = int8_t(version);
    ipFuture_ = future;
    built = false;
  }
  return *this;
}

Url& Url::port(const std::string& p) {
  if (!isValidPort(p)) throw ParseError("Invalid port '" + p + "'");
  lazyParse();
  // The scheme's default port is stored as empty, so setting "443" on an https URL gives the same
  // state as setting none.
  if (changeTo(port_, isDefaultPort(scheme_, p) ? std::string() : p)) built = false;
  return *this;
}

// A 16-bit number always prints as a valid port, so only pending text can make this throw.
Url& Url::port(uint16_t n) { return port(std::to_string(n)); }

// Takes unescaped text, so "%41" stays three characters and is built as "%2541". A relative path
// is accepted here and refused when building if there is a host.
Url& Url::path(const std::string& p) {
  if (p.size() > kMaxPath) throw ParseError("Path is longer than 8000 characters '" + p + "'");
  lazyParse();
  // Dropping empty segments also means that the path cannot begin with "//", which would read as
  // an authority in a URL without a host.
  if (changeTo(path_, removeDotSegments(p))) built = false;
  return *this;
}

Url& Url::fragment(const std::string& f) {
  if (f.size() > kMaxFragment) throw ParseError("Fragment is longer than 256 characters '" + f + "'");
  lazyParse();
  if (changeTo(fragment_, f)) built = false;
  return *this;
}

Url& Url::setQuery(const Query& q) {
  lazyParse();
  if (changeTo(query_, q)) built = false;
  return *this;
}

// Replaces the value if the key exists. Key and value are unescaped; building writes their blanks
// as "+".
Url& Url::addQuery(const std::string& key, const std::string& value) {
  lazyParse();
  query_[key] = value;
  built = false;
  return *this;
}

Url& Url::removeQuery(const std::string& key) {
  lazyParse();
  // Erasing a key that is not there does nothing; the text is then rebuilt to the same result.
  query_.erase(key);
  built = false;
  return *this;
}

}  // namespace Nerith::Common
