#pragma once
// QCommandLineParser with the tools' conventions (see Cli.h).
#include "nrtool/Cli.h"

#include <QCommandLineParser>
#include <QStringList>

#include <optional>
#include <string>

namespace nr::tool {

// Adds "-h, --help" to `parser` (call before adding the tool's options).
inline void addHelp(QCommandLineParser& parser) {
  parser.addOption(QCommandLineOption({"h", "help"}, "Show this text."));
}

// The parser's help text, its first line naming the tool rather than the
// path it was started by: "usage: <tool> [options] ...".
inline std::string usageText(const QCommandLineParser& parser, const char* tool) {
  QString text = parser.helpText();
  const int space = text.indexOf(' '), end = text.indexOf('\n');
  const int nameEnd = text.indexOf(' ', space + 1);
  text.replace(0, nameEnd > 0 && nameEnd < end ? nameEnd : end, QStringLiteral("usage: ") + QLatin1String(tool));
  return text.toStdString();
}

// Parses `arguments` (the program name first). Returns the exit status
// when the tool is done (help shown: 0, usage error: 64), or nothing when
// it goes on.
inline std::optional<int> parse(QCommandLineParser& parser, const QStringList& arguments, const char* tool) {
  if (!parser.parse(arguments)) return usageError(tool, parser.errorText().toStdString(), usageText(parser, tool));
  if (parser.isSet("help")) return help(usageText(parser, tool));
  return std::nullopt;
}

}  // namespace nr::tool
