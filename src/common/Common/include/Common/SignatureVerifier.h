#pragma once
// Whether a file carries a trusted code signature and who signed it (see
// platform/README.md, "Code signatures"). Paths are wide text (one code
// point a wchar_t). Failures are logged at ERROR; nothing throws.
#include <string>

#include "Common/CommonExport.h"

namespace Nerith::Common::SignatureVerifier {

// True when the file's signature verifies and its chain leads to a trusted root.
NR_COMMON_EXPORT bool IsFileDigitallySigned(const wchar_t* path);

// The signer certificate's subject common name (UTF-8); empty when the file
// is not validly signed or the name cannot be read.
NR_COMMON_EXPORT std::string GetFileDigitalSignatureSigner(const wchar_t* path);

// True when the file is validly signed by a signer whose name equals
// `signer` byte for byte. A signer name that cannot be read never matches.
NR_COMMON_EXPORT bool IsFileDigitallySignedBySigner(const wchar_t* path, const char* signer);

// IsFileDigitallySignedBySigner with the company's signer name (set at build
// time, CMake option NR_CODESIGN_COMPANY). False when no name is configured
// and on systems too old to check.
NR_COMMON_EXPORT bool IsFileDigitallySignedByCompany(const wchar_t* path);

// IsFileDigitallySignedByCompany for a file already open for reading (the
// check reads the very file the caller holds, as Windows does for a file
// handle); `name` names it in the log. With `content`, the content of a
// file signed by the company (its bytes before the signature), at most
// `maxContent` bytes, read in the pass that checked it.
NR_COMMON_EXPORT bool IsOpenFileDigitallySignedByCompany(int fd, const std::string& name,
                                                        std::string* content = nullptr, size_t maxContent = 0);

}  // namespace Nerith::Common::SignatureVerifier
