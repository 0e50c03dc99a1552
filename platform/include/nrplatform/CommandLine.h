#pragma once
// The process command line as one text, split and joined by the Windows
// rules (CommandLineToArgvW), so that a command line that travels as text
// (to another instance, into the autorun value) comes back as the same
// arguments. Texts are UTF-8; the rules only look at blanks, tabs, double
// quotes and backslashes, so splitting UTF-8 gives the same arguments as
// splitting its UTF-16 form.
#include <string>
#include <utility>
#include <vector>

namespace nr::platform {

// Splits a command-line text:
// - arguments are separated by runs of blanks or tabs;
// - the first argument (the program) runs to the next double quote when it
//   begins with one (both quotes removed), else to the first blank or tab;
//   backslashes in it are ordinary characters;
// - in the other arguments a double quote opens or closes a quoted section,
//   2n backslashes before a quote give n backslashes (the quote toggles),
//   2n+1 backslashes before a quote give n backslashes and a literal quote,
//   other backslashes stay as they are;
// - an empty text gives one argument, the full path of the running program.
std::vector<std::string> splitCommandLine(const std::string& text);

// What follows the program in a command-line text (as wWinMain receives
// it): the program is skipped by the rules above, then the blanks and tabs
// after it; the rest is returned unchanged.
std::string commandLineTail(const std::string& text);

// Quotes one argument (not the first) so that splitCommandLine gives it back.
std::string quoteArgument(const std::string& arg);

// Joins arguments into one text: the first is quoted when it holds a blank
// or a tab or is empty, the others with quoteArgument.
std::string joinCommandLine(const std::vector<std::string>& args);

// Arguments sorted into options, flags and positionals by the one rule of
// every program of the product:
// - an argument that begins with a number (-5, -0.5, -7days), is empty or
//   does not begin with "-" is positional;
// - otherwise its leading dashes go (a name made only of dashes stays
//   whole); with a "=" it is an option (name before the first "=", value
//   after it), without one a flag;
// - the option "url" with a value ends the parse: what follows is the text
//   of a URL (what the URL protocol's command put there), neither option,
//   flag nor positional.
struct ParsedArguments {
  std::vector<std::pair<std::string, std::string>> options;  // in given order
  std::vector<std::string> flags;                           // in given order
  std::vector<std::string> positionals;
};
ParsedArguments parseArguments(const std::vector<std::string>& args);

// An argument or option name without its leading dashes (a name made only of
// dashes stays whole).
std::string optionName(const std::string& arg);

// The value of the first option `name` (leading dashes ignored) of a parse,
// or "".
std::string optionValue(const ParsedArguments& parsed, const std::string& name);

// The arguments of this process (from /proc/self/cmdline), as given.
std::vector<std::string> processArguments();

// Set by createProcess and shellExecute in the child's environment: the
// command-line text the child was started with, as Windows keeps it.
constexpr const char kCommandLineVariable[] = "NR_PLATFORM_COMMAND_LINE";

// Stands in for GetCommandLineW: the text of kCommandLineVariable when it
// splits into exactly this process's arguments (a text inherited from a
// parent that was started otherwise does not), else
// joinCommandLine(processArguments()).
std::string processCommandLine();

// Full path of the running program (from /proc/self/exe); empty when unknown.
std::string executablePath();

}  // namespace nr::platform
