/*
 * Compares version texts and rewrites marked numbers with a percent sign placed as the language
 * expects.
 */
#include "NRQComm/StringOperator.h"

#include "nrplatform/VersionText.h"

int StringOperator::VersionCompare(const QString& a, const QString& b) {
  return nr::platform::compareVersionTexts(a.toStdString(), b.toStdString());
}

QString StringOperator::AddPercent(const QString& text, const QString& language, const QString& sign) {
  static const QString kStart = QStringLiteral("[percent_sign_start]");
  static const QString kEnd = QStringLiteral("[percent_sign_end]");
  // tr_TR becomes tr-tr, so case and separator do not matter.
  const QString lang = language.toLower().replace(QLatin1Char('_'), QLatin1Char('-'));
  QString out;
  int pos = 0;
  for (;;) {
    const int start = text.indexOf(kStart, pos);
    const int end = start < 0 ? -1 : text.indexOf(kEnd, start + kStart.size());
    // A start mark without an end mark stays in the text unchanged.
    if (end < 0) break;
    const QString number = text.mid(start + kStart.size(), end - start - kStart.size());
    out += text.mid(pos, start - pos);
    // For a marked 50 and the sign %, Turkish gets %50, French "50 %" and other languages 50%.
    if (lang.startsWith(QLatin1String("tr")))
      out += sign + number;
    else if (lang.startsWith(QLatin1String("fr")))
      out += number + QLatin1Char(' ') + sign;
    else
      out += number + sign;
    pos = end + kEnd.size();
  }
  return out + text.mid(pos);
}
