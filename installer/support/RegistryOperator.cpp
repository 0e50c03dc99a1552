/*
 * Registers a URL scheme by writing two keys: the scheme's own key, which carries the protocol
 * values, and its command subkey, which holds the command line to run. The stored command is read
 * first, and a match ends the call before any write.
 */
#include "RegistryOperator.h"

#include "RegistrySettings.h"

#include <QDir>
#include <QStringList>

const QString RegistryOperator::kClassesRoot = QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\Classes");
const QString RegistryOperator::kCommandKey = QStringLiteral("\\shell\\open\\command");
const QString RegistryOperator::kDefaultValue = QStringLiteral("Default");
const QString RegistryOperator::kUrlProtocol = QStringLiteral("URL Protocol");
const QString RegistryOperator::kOriginalEncoding = QStringLiteral("UseOriginalUrlEncoding");
const QString RegistryOperator::kUrlArgument = QStringLiteral("\"--url=%1\"");

void RegistryOperator::RegisterUrlProtocol(const UrlProtocolInfo& info) {
  const QString schemeKey = kClassesRoot + QLatin1Char('\\') + info.scheme;
  RegistrySettings scheme(schemeKey);
  RegistrySettings command(schemeKey + kCommandKey);
  // Paths are the platform's own: "/" stays "/" here.
  const QString quotedExe = QStringLiteral("\"%1\"").arg(QDir::toNativeSeparators(info.exePath));
  const QString stored = command.value(kDefaultValue).toString();
  const QString firstPart = stored.split(QLatin1Char(' ')).value(0);
  // A stored command "/opt/app" "--url=%1" gives "/opt/app", quotes included, which is why
  // quotedExe is compared with its quotes.
  if (!scheme.allKeys().isEmpty() && firstPart == quotedExe) return;
  scheme.setValue(kUrlProtocol, info.scheme);
  scheme.setValue(kOriginalEncoding, 1);
  // Joined with + rather than arg(), so the %1 stays in the stored text as the URL's placeholder.
  command.setValue(kDefaultValue, quotedExe + QLatin1Char(' ') + kUrlArgument);
}
