#include "Digest.h"

#include "lattix/Engine.h"

#include <openssl/crypto.h>

namespace lattix {
namespace detail {
namespace {
// OpenSSL's configuration is read at load, on the main thread, not on the
// first worker that hashes (its error state would outlive OpenSSL's cleanup).
const bool kOpenSslLoaded = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
}  // namespace

std::string toHex(const unsigned char* d, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(digits[d[i] >> 4]);
    out.push_back(digits[d[i] & 15]);
  }
  return out;
}

}  // namespace detail

std::string md5Hex(const void* data, size_t size) {
  detail::Digest m;
  m.add(data, size);
  return m.hex();
}

}  // namespace lattix
