#pragma once
// Which refused calls of the web front end's view get a log line: a page
// (told apart by its origin) gets one line per call name, cut to a short
// bound, and at most a few lines a second, however many calls it makes.
// What it tracks is bounded too. One thread.
#include <QHash>
#include <QSet>
#include <QString>
#include <chrono>
#include <functional>

namespace Nerith::Gui {

class RefusalLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr int kNameChars = 64;       // of a call name in the log
  static constexpr int kPageChars = 128;      // of a page address in the log
  static constexpr int kLinesPerSecond = 3;   // per page
  static constexpr int kNamesPerPage = 256;   // names remembered per page
  static constexpr int kPages = 64;           // pages remembered

  // The steady clock unless another is given (tests).
  explicit RefusalLog(Clock clock = {});

  // Whether the refused call `name` of `page` is logged now. When it is,
  // `notLogged` is the number of the page's refused calls not logged since
  // its last line.
  bool admit(const QString& page, const QString& name, qint64* notLogged);

  // A text cut to `chars` characters, marked when cut.
  static QString cut(const QString& text, int chars);

 private:
  struct Page {
    std::chrono::steady_clock::time_point windowStart{};
    int lines = 0;
    qint64 notLogged = 0;
    QSet<QString> names;
  };
  Clock m_clock;
  QHash<QString, Page> m_pages;
};

}  // namespace Nerith::Gui
