#pragma once
// A parsed command line: options with a value ("--name=value"), flags
// ("--name") and positional arguments (everything else, the program first).
// No option is registered in advance: an argument is an option only when it
// carries "=" itself, and the next argument is never an option's value. An
// argument that begins with a number (-5, -0.5, -7days) is positional.
// The option url with a value ends the parse: the arguments after it are
// the text of a URL (what the URL protocol's command put there) and are
// neither options, flags nor positionals; arguments() still lists them.
// Texts are UTF-8. Extra options set by the program are fallbacks for
// options missing from the command line.
#include "Common/CommonExport.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Nerith::Common {

class NR_COMMON_EXPORT CmdLineArgs {
 public:
  CmdLineArgs();
  // Copies the parsed state and the text; extra options start empty.
  CmdLineArgs(const CmdLineArgs& other);
  // Splits the text by the Windows command-line rules, then parses it. An
  // empty text gives one argument, the running program's full path.
  explicit CmdLineArgs(const std::string& text);
  // The same from UTF-16 text.
  explicit CmdLineArgs(const std::u16string& text);
  // The same from native wide text (UTF-32 on this platform).
  explicit CmdLineArgs(const std::wstring& text);
  // Parses argv as it is; the text is the process command line.
  CmdLineArgs(int argc, char* argv[]);
  CmdLineArgs(int argc, wchar_t* argv[]);
  ~CmdLineArgs();
  // Replaces the parsed state and the text; extra options stay.
  CmdLineArgs& operator=(const CmdLineArgs& other);

  // The process-wide instance, empty until parseDefault().
  static CmdLineArgs& defaultArgs();
  // Parses the process command line into defaultArgs() (keeping its extra
  // options) and returns it.
  static CmdLineArgs& parseDefault();

  // The first value given to the option (leading dashes of `name` ignored);
  // when that is empty, the extra option of exactly `name`; else "".
  std::string getOptionValue(const std::string& name) const;
  // Whether `name` (leading dashes ignored) was given as a flag.
  bool hasFlag(const std::string& name) const;
  // Positional argument `index` (0 is normally the program); "" when out of range.
  std::string at(int index) const;
  // Sets an extra option; an empty name or value changes nothing.
  void addExtraOption(const std::string& name, const std::string& value);
  // The text the arguments were parsed from.
  std::string getCommandLine() const;

  // What was parsed, for tools and diagnostics.
  const std::vector<std::string>& arguments() const;
  const std::vector<std::string>& positionals() const;
  std::vector<std::string> flags() const;                            // in name order
  std::vector<std::pair<std::string, std::string>> options() const;  // in name order, then given order

 private:
  struct State;
  std::unique_ptr<State> m_state;
  std::unordered_map<std::string, std::string> m_extraOptions;
};

}  // namespace Nerith::Common
