#pragma once
// The two keys of "app.conf.dat" fixed for this build (generated source):
// the RSA public key as PEM text and the AES-256 key as Base64 text.
// Never logged or shown.
#include <string>

namespace Nerith::Base::Details {

const std::string& appConfigPublicKey();
const std::string& appConfigAesKey();

}  // namespace Nerith::Base::Details
