#pragma once
// The current interface language's text of a key (the key when it has none).
#include <QString>

#include "Common/MultiLang.h"
#include "Common/Singleton.h"

namespace Nerith::Gui {

inline QString translate(const char* key) {
  return QString::fromStdString(Common::StackSingleton<Common::MultiLang>::getInstance().translateText(key));
}

}  // namespace Nerith::Gui
