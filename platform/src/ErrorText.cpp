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
    case 193: text = "%1 is not a valid Win32 application."; break;
    case 206: text = "The filename or extension is too long."; break;
    case 258: text = "The wait operation timed out."; break;
    case 267: text = "The directory name is invalid."; break;
    case 740: text = "The requested operation requires elevation."; break;
    case 1155: text = "No application is associated with the specified file for this operation."; break;
    case 1223: text = "The operation was canceled by the user."; break;
    case 1813: text = "The specified resource type cannot be found in the image file."; break;
    default: return std::string();
  }
  return std::string(text) + "\r\n";
}

}  // namespace nr::platform
