#pragma once
// Text of the standard library as Qt text, for tests that build paths and
// messages with std::string.
#include <QString>

#include <string>

namespace nrtest {

inline QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace nrtest
