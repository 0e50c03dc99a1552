#pragma once
#include "NRQComm/NRQCommExport.h"

#include <QString>
#include <QStringList>

// The language choice of one game: the languages it supports, its default,
// the current interface language and the default voice-pack language.
// Codes are lower-case "xx-yy" texts ("zh-cn").
class NRQCOMM_EXPORT LanguageOperator {
 public:
  void SetSupportLanges(const QStringList& langs);
  void SetDefaultLang(const QString& lang);
  // The language the caller wants; used when it is supported.
  void SetCurLanguage(const QString& lang);

  QStringList GetSupportLanges() const { return support_; }
  QString GetDefaultLang() const { return default_; }

  // The requested language when supported (or nothing is listed), else the
  // default language, else the first supported one, else "zh-cn".
  QString GetCurLanguage() const;
  // The current language when voice packs exist for it ("en-us", "ja-jp",
  // "ko-kr", "zh-cn"), else "zh-cn".
  QString GetDefaultVoice() const;

 private:
  QStringList support_;
  QString default_;
  QString requested_;
};
