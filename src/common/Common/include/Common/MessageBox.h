#pragma once
// A blocking critical-error box. Call it on the application object's thread,
// after a QApplication exists.
#include "Common/CommonExport.h"

#include <string>

namespace Nerith::Common::MessageBox {

// Shows the UTF-8 title and text with one OK button and no parent; returns
// when the box is closed. With NR_MESSAGEBOX_LOG set, records the box in that
// file instead and returns at once.
NR_COMMON_EXPORT void Critical(const std::string& title, const std::string& text);

}  // namespace Nerith::Common::MessageBox
