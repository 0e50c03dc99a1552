#include "RefusalLog.h"

namespace Nerith::Gui {

RefusalLog::RefusalLog(Clock clock) : m_clock(std::move(clock)) {
  if (!m_clock) m_clock = [] { return std::chrono::steady_clock::now(); };
}

QString RefusalLog::cut(const QString& text, int chars) {
  if (text.size() <= chars) return text;
  return text.left(chars) + QStringLiteral("...");
}

bool RefusalLog::admit(const QString& page, const QString& name, qint64* notLogged) {
  QString key = cut(page, kPageChars);
  // Pages beyond the bound share one entry.
  if (!m_pages.contains(key) && m_pages.size() >= kPages) key = QStringLiteral("<other pages>");
  Page& entry = m_pages[key];
  const QString shortName = cut(name, kNameChars);
  if (entry.names.contains(shortName)) {
    ++entry.notLogged;
    return false;
  }
  const auto now = m_clock();
  if (entry.lines == 0 || now - entry.windowStart >= std::chrono::seconds(1)) {
    entry.windowStart = now;
    entry.lines = 0;
  }
  if (entry.lines >= kLinesPerSecond) {
    ++entry.notLogged;
    return false;
  }
  ++entry.lines;
  if (entry.names.size() < kNamesPerPage) entry.names.insert(shortName);
  if (notLogged) *notLogged = entry.notLogged;
  entry.notLogged = 0;
  return true;
}

}  // namespace Nerith::Gui
