#pragma once
// A URI reference (RFC 3986) held as text, as parts, or both. Text is parsed
// when a part is first asked for or changed; parts are written back into
// text when the text is next asked for. Parsing checks every character,
// decodes percent-encoding, lower-cases the scheme and registered host
// names, writes IPv6 addresses in canonical form and removes "." and ".."
// path segments; building percent-encodes each part and leaves out the
// default ports of http and https.
//
// Not thread-safe, not even for reading: const members may parse or build.
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "Common/CommonExport.h"

namespace Nerith::Common {

class NR_COMMON_EXPORT Url {
 public:
  // Text that breaks the grammar, or a part that a setter refuses.
  class NR_COMMON_EXPORT ParseError : public std::invalid_argument {
   public:
    explicit ParseError(const std::string& message);
    ~ParseError() override;
  };
  // Parts that cannot be joined into a URL.
  class NR_COMMON_EXPORT BuildError : public std::runtime_error {
   public:
    explicit BuildError(const std::string& message);
    ~BuildError() override;
  };

  using Query = std::unordered_map<std::string, std::string>;

  Url();
  // Nothing is checked before first use.
  Url(const std::string& text);
  Url(const Url& other);
  Url(Url&& other) noexcept;
  Url& operator=(const Url& other);
  Url& operator=(Url&& other) noexcept;
  Url& operator=(const std::string& text);
  ~Url();

  Url& str(const std::string& text);
  // The URL text, built from the parts when they changed.
  std::string str() const;
  // A one-line description of the text and every part, for debugging.
  std::ostream& output(std::ostream& out) const;
  Url& clear();

  // Getters parse first, and so may throw ParseError.
  const std::string& scheme() const;
  const std::string& userInfo() const;
  const std::string& host() const;
  // -1 no host, 0 registered name, 4 IPv4, 6 IPv6, other: IPvFuture version.
  // An IPvFuture host ("[v4.name]") keeps its version here whatever digit it
  // has; isIpFuture() tells it from a registered name or an IP address.
  int8_t ipVersion() const;
  bool isIpFuture() const;
  const std::string& port() const;
  const std::string& path() const;
  const Query& query() const;
  const std::string& fragment() const;

  // Setters take decoded parts, check them and return *this.
  Url& scheme(const std::string& s);
  Url& userInfo(const std::string& u);
  // ipVersion 0, 4 or 6 picks the kind from the text; 1 to 15 but 4 and 6
  // make an IPvFuture host of that version; any other value is a ParseError.
  Url& host(const std::string& h, uint8_t ipVersion = 0);
  Url& port(const std::string& p);
  Url& port(uint16_t n);
  Url& path(const std::string& p);
  Url& fragment(const std::string& f);
  Url& setQuery(const Query& q);
  Url& addQuery(const std::string& key, const std::string& value);
  Url& removeQuery(const std::string& key);

 private:
  void parseUrl() const;
  void buildUrl() const;
  void lazyParse() const;
  void assign(const Url& other);
  void assign(Url&& other);

  mutable std::string scheme_;
  mutable std::string userInfo_;
  mutable std::string host_;
  mutable std::string port_;
  mutable std::string path_;
  mutable Query query_;
  mutable std::string fragment_;
  mutable std::string urlText;
  mutable bool parsed = true;
  mutable bool built = true;
  mutable int8_t ipVersion_ = -1;
  mutable bool ipFuture_ = false;
};

}  // namespace Nerith::Common
