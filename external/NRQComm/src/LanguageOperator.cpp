/*
 * Picks the current language by falling back: the requested one if supported, then the default,
 * then the first supported, and last zh-cn. The setters store trimmed, lower-case codes with
 * hyphens, so " EN_us" and "en-us" compare equal.
 */
#include "NRQComm/LanguageOperator.h"

namespace {

const QString kFallback = QStringLiteral("zh-cn");

QString normalised(const QString& lang) { return lang.trimmed().toLower().replace(QLatin1Char('_'), QLatin1Char('-')); }

}  // namespace

void LanguageOperator::SetSupportLanges(const QStringList& langs) {
  support_.clear();
  for (const QString& l : langs) {
    const QString n = normalised(l);
    if (!n.isEmpty() && !support_.contains(n)) support_.append(n);
  }
}

void LanguageOperator::SetDefaultLang(const QString& lang) { default_ = normalised(lang); }

void LanguageOperator::SetCurLanguage(const QString& lang) { requested_ = normalised(lang); }

QString LanguageOperator::GetCurLanguage() const {
  // An empty support list accepts whatever was requested. The default below is returned without a
  // look at the list.
  if (!requested_.isEmpty() && (support_.isEmpty() || support_.contains(requested_))) return requested_;
  if (!default_.isEmpty()) return default_;
  if (!support_.isEmpty()) return support_.first();
  return kFallback;
}

QString LanguageOperator::GetDefaultVoice() const {
  static const QStringList voices = {QStringLiteral("en-us"), QStringLiteral("ja-jp"), QStringLiteral("ko-kr"),
                                     QStringLiteral("zh-cn")};
  const QString cur = GetCurLanguage();
  return voices.contains(cur) ? cur : kFallback;
}
