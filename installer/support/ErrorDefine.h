#pragma once
// Error codes of the installer support library, reported with a text on
// Qt signals.
namespace ErrorDefine {

enum Code : int {
  UNZIP_START_FAILED = 1001,      // the unpacking does not start
  UNZIP_PROCESS_ERROR = 1002,     // 7-Zip wrote to its standard error
  UNZIP_SPACE_NOT_ENOUGH = 1003,  // too little free space on the install drive
  HTTP_REQUEST_TIMEOUT = 1025,    // no reply within 10000 ms
  HTTP_REQUEST_FAILED = 1026,     // network error or an HTTP status other than 200
};

}  // namespace ErrorDefine
