/*
 * Turns a numeric system error code into a fixed English sentence, using one switch as the lookup
 * table. Small decimal codes come first, then the trust provider's results as full 32-bit values.
 * A known code leaves the switch with its sentence and gets a line ending added, while an unknown
 * one returns early with an empty string.
 */
#include "nrplatform/ErrorText.h"

namespace nr::platform {

std::string systemErrorText(uint32_t code) {
  const char* text = nullptr;
  switch (code) {
    case 0: text = "The operation completed successfully."; break;
    case 2: text = "The system cannot find the file specified."; break;
    case 3: text = "The system cannot find the path specified."; break;
    case 4: text = "The system cannot open the file."; break;
    case 5: text = "Access is denied."; break;
    case 6: text = "The handle is invalid."; break;
    case 8: text = "Not enough memory resources are available to process this command."; break;
    case 13: text = "The data is invalid."; break;
    case 87: text = "The parameter is incorrect."; break;
    case 112: text = "There is not enough space on the disk."; break;
    case 122: text = "The data area passed to a system call is too small."; break;
    case 183: text = "Cannot create a file when that file already exists."; break;
    // The %1 stays in the returned text as it is, since nothing here fills in inserts.
    case 193: text = "%1 is not a valid Win32 application."; break;
    case 206: text = "The filename or extension is too long."; break;
    case 258: text = "The wait operation timed out."; break;
    case 267: text = "The directory name is invalid."; break;
    case 740: text = "The requested operation requires elevation."; break;
    case 1155: text = "No application is associated with the specified file for this operation."; break;
    case 1223: text = "The operation was canceled by the user."; break;
    case 1813: text = "The specified resource type cannot be found in the image file."; break;
    // The trust provider's results (code signatures).
    case 0x800B0004u: text = "The subject is not trusted for the specified action."; break;
    case 0x800B0100u: text = "No signature was present in the subject."; break;
    case 0x800B0101u:
      text = "A required certificate is not within its validity period when verifying against the current system "
             "clock or the timestamp in the signed file.";
      break;
    case 0x800B0109u:
      text = "A certificate chain processed, but terminated in a root certificate which is not trusted by the trust "
             "provider.";
      break;
    case 0x800B010Au: text = "A certificate chain could not be built to a trusted root authority."; break;
    case 0x800B0110u: text = "The certificate is not valid for the requested usage."; break;
    case 0x80096010u: text = "The digital signature of the object did not verify."; break;
    // An empty result is how a caller tells an unlisted code from a listed one. Code 1117, for
    // example, gives "" without a line ending.
    default: return std::string();
  }
  // Each case that gets here has set text, and a new case must do so too, because building a
  // std::string from a null pointer is undefined. Code 5 gives "Access is denied." followed by CR
  // LF.
  return std::string(text) + "\r\n";
}

}  // namespace nr::platform
