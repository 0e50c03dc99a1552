#pragma once
// URL scheme registration for the current user.
#include <QString>

struct UrlProtocolInfo {
  QString exePath;
  QString scheme;
};

class RegistryOperator {
 public:
  static const QString kClassesRoot;       // "HKEY_CURRENT_USER\SOFTWARE\Classes"
  static const QString kCommandKey;        // "\shell\open\command"
  static const QString kDefaultValue;      // "Default"
  static const QString kUrlProtocol;       // "URL Protocol"
  static const QString kOriginalEncoding;  // "UseOriginalUrlEncoding"
  static const QString kUrlArgument;       // "\"--url=%1\""

  // Registers <scheme> to start the program with "--url=<URL>"; writes
  // nothing when the scheme already starts that program.
  static void RegisterUrlProtocol(const UrlProtocolInfo& info);
};
