#pragma once
#include "NRQComm/NRQCommExport.h"

#include <QString>

class NRQCOMM_EXPORT StringOperator {
 public:
  // Compares two dotted versions ("1.9" and "1.10"):
  //   0  equal (equal texts are never split; "1.2" equals "1.2.0")
  //   1  a is older than b
  //   2  a is empty, b is not
  //  -1  a is newer than b
  //  -2  b is empty, or a part of either is not a decimal number
  static int VersionCompare(const QString& a, const QString& b);
  // Replaces each "[percent_sign_start]N[percent_sign_end]" of the text by N
  // with the sign where the language puts it: before the number in Turkish
  // ("%50"), after a space in French ("50 %"), else right after it ("50%").
  static QString AddPercent(const QString& text, const QString& language, const QString& sign);
};
