#pragma once
// Dotted version texts.
#include <QString>

class StringOperator {
 public:
  // 0 equal (equal texts are never split; missing parts count 0), 1 the
  // first is older, -1 newer, 2 the first is empty, -2 the second is empty
  // or a part is not a decimal number.
  static int VersionCompare(const QString& first, const QString& second);
};
