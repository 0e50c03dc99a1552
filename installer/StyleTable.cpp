/*
 * Reads rich-text styles from a JSON file into one table shared by the whole process. Each load
 * joins the file's lines into a single text, replaces the held text with it and passes it to
 * ParseCss, which picks out two string values.
 */
#include "StyleTable.h"

#include "InstallerResources.h"
#include "nrplatform/BoundedJsonQt.h"

#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <atomic>
#include <mutex>

StyleTable* StyleTable::instance() {
  static std::atomic<StyleTable*> table{nullptr};
  static std::mutex lock;
  StyleTable* t = table.load(std::memory_order_acquire);
  if (!t) {
    std::lock_guard<std::mutex> guard(lock);
    t = table.load(std::memory_order_relaxed);
    // A thread that waited for the lock may find the table already made; the mutex gives the
    // ordering here, so the relaxed load is enough.
    if (!t) {
      InitInstallerResources();
      static StyleTable held;
      t = &held;
      table.store(t, std::memory_order_release);
    }
  }
  return t;
}

bool StyleTable::ReadStyleFile(const QString& path, const char* failureLabel) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    qDebug().noquote() << QString::fromLatin1(failureLabel).arg(file.errorString());
    return false;
  }
  QTextStream in(&file);
  in.setCodec("UTF-8");
  // readLine drops the line ends, so the held text is one long line; JSON needs no breaks between
  // its tokens.
  QString text;
  while (!in.atEnd()) text += in.readLine();
  styleText = text;
  ParseCss();
  // True means the file was read; text that fails to parse still counts and leaves both styles as
  // they were.
  return true;
}

bool StyleTable::LoadCss() {
  if (!styleText.isEmpty()) return true;
  return ReadStyleFile(QStringLiteral(":/qss/css.json"), "Couldn't open css.json file: %1");
}

bool StyleTable::LoadWindowCss() {
  return ReadStyleFile(QStringLiteral(":/qss/css_window.json"), "Couldn't open css_window.json file: %1");
}

bool StyleTable::LoadFile(const QString& path) { return ReadStyleFile(path, "Couldn't open style file: %1"); }

void StyleTable::ParseCss() {
  if (styleText.isEmpty()) return;
  QJsonParseError error;
  const QJsonDocument doc = nr::platform::parseQJsonBounded(styleText.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError) return;
  const QVariantMap map = doc.object().toVariantMap();
  const QString protocol = map.value(QStringLiteral("installer_protocol_description_css")).toString();
  const QString faq = map.value(QStringLiteral("faq_css")).toString();
  if (!protocol.isEmpty()) protocolDescriptionCss = protocol;
  if (!faq.isEmpty()) faqCss = faq;
}
