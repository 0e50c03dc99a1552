#pragma once
// Rich-text styles of the installer, read from ":/qss/css.json" or
// ":/qss/css_window.json": the agreement text's style and the FAQ style.
#include <QString>

class StyleTable {
 public:
  static StyleTable* instance();

  // Loads css.json unless a style text is already held.
  bool LoadCss();
  // Always loads css_window.json.
  bool LoadWindowCss();
  // Fills the styles from the held text; a missing or empty key keeps the
  // previous value.
  void ParseCss();

  QString ProtocolDescriptionCss() const { return protocolDescriptionCss; }
  QString FaqCss() const { return faqCss; }
  QString StyleText() const { return styleText; }

  // Reads another file in place of a resource (tests).
  bool LoadFile(const QString& path);

 private:
  StyleTable() = default;
  bool ReadStyleFile(const QString& path, const char* failureLabel);

  QString styleText;
  QString protocolDescriptionCss;
  QString faqCss;
};
