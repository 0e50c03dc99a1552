#pragma once
// Message boxes under test: with NR_MESSAGEBOX_LOG=<file> set, a box is not
// shown; "title<TAB>text\n" is appended to that file instead.
#include <string>

namespace nr::platform {

// True when NR_MESSAGEBOX_LOG is set: the box was recorded (or, when the file
// cannot be written, dropped) and must not be shown. False otherwise.
bool recordMessageBox(const std::string& title, const std::string& text);

}  // namespace nr::platform
