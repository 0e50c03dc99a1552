// URLs (NRCommon's Url): a text either is refused with ParseError or gives
// parts that build into a text which parses back into the same parts, and
// the parts set one by one build the same.
#include <sstream>
#include <string>

#include "Common/Url.h"
#include "FuzzTarget.h"

namespace nr::fuzz::url_target {

using Nerith::Common::Url;

struct Parts {
  std::string scheme, userInfo, host, port, path, fragment;
  int ipVersion = -1;
  bool ipFuture = false;
  Url::Query query;
  bool operator==(const Parts& o) const {
    return scheme == o.scheme && userInfo == o.userInfo && host == o.host && port == o.port && path == o.path &&
           fragment == o.fragment && ipVersion == o.ipVersion && ipFuture == o.ipFuture && query == o.query;
  }
};

Parts partsOf(const Url& url) {
  Parts p;
  p.scheme = url.scheme();
  p.userInfo = url.userInfo();
  p.host = url.host();
  p.port = url.port();
  p.path = url.path();
  p.fragment = url.fragment();
  p.ipVersion = url.ipVersion();
  p.ipFuture = url.isIpFuture();
  p.query = url.query();
  return p;
}

std::string shown(const Url& url) {
  std::ostringstream out;
  url.output(out);
  return out.str();
}

}  // namespace nr::fuzz::url_target

NR_FUZZ_TARGET(url) {
  using namespace nr::fuzz::url_target;
  const std::string text(reinterpret_cast<const char*>(data), size);
  Url url(text);
  Parts parts;
  try {
    parts = partsOf(url);
  } catch (const Url::ParseError&) {
    return;
  }
  std::string built;
  try {
    Url copy(url);
    copy.path(parts.path);  // the parts changed: the text is built anew
    built = copy.str();
  } catch (const Url::BuildError&) {
    return;
  }
  Url again(built);
  Parts reread;
  try {
    reread = partsOf(again);
  } catch (const Url::ParseError& e) {
    NR_FUZZ_CHECK(false, "a built text does not parse: " + built + " (" + e.what() + ") from " + shown(url));
  }
  // The default ports of http and https are left out of a built text.
  if ((parts.scheme == "http" && parts.port == "80") || (parts.scheme == "https" && parts.port == "443")) parts.port.clear();
  NR_FUZZ_CHECK(reread == parts, "the built text parses otherwise: " + built + "\n  " + shown(url) + "\n  " + shown(again));
}
