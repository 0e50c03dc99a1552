/*
 * Picks the interface language, loads its catalogue and names a matching font. The default and
 * supported codes have to be set before InitTranslator, which settles the current language that
 * GetCurLanguage and GetLanguageFont then use. Catalogues come from the built-in resource first,
 * then from the languages folder beside the program.
 */
#include "LanguageOperator.h"

#include "nrplatform/UiLanguage.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFontInfo>
#include <QTranslator>

// The catalogues are a resource of this static library.
static void initLanguageResources() {
  // The linker may drop the resource's own initializer from a static library, so it is registered
  // by hand, once for the process.
  static const bool done = [] {
    Q_INIT_RESOURCE(installer_languages);
    return true;
  }();
  (void)done;
}

void LanguageOperator::SetDefaultLang(const QString& code) { m_defaultLanguage = code; }

void LanguageOperator::SetSupportLanges(const QStringList& codes) { m_supportLanguages = codes; }

QString LanguageOperator::GetCurLanguage() const { return m_curLanguage; }

QString LanguageOperator::GetQmFileName(const QString& code) { return QStringLiteral("%1.qm").arg(code); }

bool LanguageOperator::InitTranslator(QTranslator* translator, const QString& code) {
  initLanguageResources();
  m_curLanguage = code.isEmpty() ? GetSystemLanguage() : code;
  // The default is taken without a check against the list; with an empty list every code ends up
  // here.
  if (!m_supportLanguages.contains(m_curLanguage)) m_curLanguage = m_defaultLanguage;
  const QString fileName = GetQmFileName(m_curLanguage);
  // With a null translator the language is still chosen, but the result is false.
  bool loaded = translator && translator->load(QStringLiteral(":/languages/") + fileName);
  if (!loaded && translator) {
    const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/languages/") + fileName;
    loaded = translator->load(path);
    if (!loaded) qWarning() << "LanguageOperator load .qm file failed, path: " << path;
  }
  // A language without texts of its own shows the English ones, not keys.
  if (translator && m_curLanguage != QLatin1String(kFallbackLanguage) && (!loaded || translator->isEmpty())) {
    // m_curLanguage keeps the chosen code although the texts are English, so the font still
    // follows the chosen language.
    loaded = translator->load(QStringLiteral(":/languages/") + GetQmFileName(QLatin1String(kFallbackLanguage)));
    qDebug() << "no texts of" << m_curLanguage << "- the" << kFallbackLanguage << "texts are used";
  }
  qDebug() << "current language: " << m_curLanguage;
  return loaded;
}

QFont LanguageOperator::GetLanguageFont() const {
  QString family = QStringLiteral("Segoe UI");
  if (m_curLanguage == QLatin1String("zh-cn"))
    family = QStringLiteral("Microsoft YaHei UI");
  else if (m_curLanguage == QLatin1String("zh-tw"))
    family = QStringLiteral("Microsoft JhengHei");
  else if (m_curLanguage == QLatin1String("ko-kr"))
    family = QStringLiteral("Malgun Gothic");
  else if (m_curLanguage == QLatin1String("ja-jp"))
    family = QStringLiteral("Meiryo");
  else if (m_curLanguage == QLatin1String("th-th"))
    family = QStringLiteral("Leelawadee");
  QFont font(family);
  font.setPixelSize(14);
  // Without an exact match the font system would put some other family in place of the one asked
  // for.
  if (QFontInfo(font).exactMatch()) return font;
  return QFont(QStringLiteral("Microsoft YaHei"));
}

QString LanguageOperator::CodeOfLanguageId(quint16 id) {
  // Has to come before the switch: 0x0404 & 0x3FF is 4, which would give "zh-cn".
  if (id == 0x0404) return QStringLiteral("zh-tw");
  // The low 10 bits are the primary language and the bits above them the region, so regional
  // variants share a code: 0x0407 and 0x0807 both give 7, "de-de".
  switch (id & 0x3FF) {
    case 4: return QStringLiteral("zh-cn");
    case 7: return QStringLiteral("de-de");
    case 9: return QStringLiteral("en-us");
    case 10: return QStringLiteral("es-es");
    case 12: return QStringLiteral("fr-fr");
    case 16: return QStringLiteral("it-it");
    case 17: return QStringLiteral("ja-jp");
    case 18: return QStringLiteral("ko-kr");
    case 22: return QStringLiteral("pt-pt");
    case 25: return QStringLiteral("ru-ru");
    case 30: return QStringLiteral("th-th");
    case 31: return QStringLiteral("tr-tr");
    case 33: return QStringLiteral("id-id");
    case 42: return QStringLiteral("vi-vn");
    default: return QString();
  }
}

QString LanguageOperator::GetSystemLanguage() const {
  const QString code = CodeOfLanguageId(nr::platform::userDefaultUILanguage());
  // The result may still be missing from the supported list; InitTranslator checks that
  // afterwards.
  return code.isEmpty() ? m_defaultLanguage : code;
}
