#pragma once
// The installer's interface language: which one to show, its translation
// catalogue (":/languages/<code>.qm") and the font family that suits it.
#include <QFont>
#include <QString>
#include <QStringList>

class QTranslator;

class LanguageOperator {
 public:
  // The catalogue of a language that has no texts of its own.
  static constexpr const char* kFallbackLanguage = "en-us";

  LanguageOperator() = default;

  void SetDefaultLang(const QString& code);
  void SetSupportLanges(const QStringList& codes);
  QString GetCurLanguage() const;

  // Chooses the language (the requested code, else the system's; the
  // default one when that is not supported) and loads its catalogue into
  // `translator`. Whether a catalogue was loaded.
  bool InitTranslator(QTranslator* translator, const QString& code);

  // A 14-pixel font of the family for the current language, or the
  // fallback family at its default size when the font system has no exact
  // match.
  QFont GetLanguageFont() const;

  // The code of the user's interface language (the default language when
  // the installer has no catalogue for it).
  QString GetSystemLanguage() const;
  // The code for a Windows language id, empty when no catalogue fits.
  static QString CodeOfLanguageId(quint16 id);

  static QString GetQmFileName(const QString& code);

 private:
  QString m_curLanguage;
  QString m_defaultLanguage;
  QStringList m_supportLanguages;
};
