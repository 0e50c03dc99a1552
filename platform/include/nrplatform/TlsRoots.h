#pragma once
// Extra trusted TLS roots of the machine, beside the system's own store:
// <root>/system/tls-roots.pem (any number of PEM certificates). Tests put
// the certificates of their loopback servers there.
#include <string>

namespace nr::platform {

// The file's path when it exists, else "".
std::string extraTlsRootsFile();

}  // namespace nr::platform
