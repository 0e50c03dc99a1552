/*
 * Turns a command line, given as one text or as an argument vector, into options, flags and
 * positionals that can be looked up by name or index. The constructors that take input record the
 * command line text, then hand a list of arguments to State::parse, which sorts the platform
 * parser's result into containers. Lookups in those containers pass the name through optionName
 * first. Values from addExtraOption stay outside State and are a fallback in getOptionValue.
 */
#include "Common/CmdLineArgs.h"

#include "Common/StringHelper.h"
#include "nrplatform/CommandLine.h"

#include <map>
#include <set>

namespace Nerith::Common {
namespace {

// Round trip through UTF-16, as the text takes on Windows: malformed UTF-8
// becomes U+FFFD before it is split.
std::string viaUtf16(const std::string& text) {
  return StringHelper::Utf16ToUtf8(StringHelper::Utf8ToUtf16(text));
}

std::string fromUtf16(const std::u16string& text) { return StringHelper::Utf16ToUtf8(text); }

std::string fromWide(const std::wstring& text) { return StringHelper::WideToUtf8(text); }

}  // namespace

// Holds all that one parse yields, so that copying or assigning a CmdLineArgs is a memberwise copy
// of this struct.
struct CmdLineArgs::State {
  std::vector<std::string> arguments;
  std::multimap<std::string, std::string> options;
  std::vector<std::string> positionals;
  std::multiset<std::string> flags;
  std::string empty;
  std::string commandLine;

  // Replaces arguments and positionals but adds to options and flags, so it expects a fresh State;
  // the constructors call it once each.
  void parse(std::vector<std::string> args) {
    arguments = std::move(args);
    nr::platform::ParsedArguments parsed = nr::platform::parseArguments(arguments);
    // A multimap puts an equal key behind those already there, so repeated options keep the
    // parser's order, which getOptionValue relies on.
    for (auto& option : parsed.options) options.emplace(std::move(option.first), std::move(option.second));
    flags.insert(parsed.flags.begin(), parsed.flags.end());
    positionals = std::move(parsed.positionals);
  }
};

CmdLineArgs::CmdLineArgs() : m_state(std::make_unique<State>()) {}

CmdLineArgs::CmdLineArgs(const CmdLineArgs& other) : m_state(std::make_unique<State>(*other.m_state)) {}

CmdLineArgs::CmdLineArgs(const std::string& text) : m_state(std::make_unique<State>()) {
  // Keeps the text as given; only the copy that is split takes the round trip through UTF-16.
  m_state->commandLine = text;
  m_state->parse(nr::platform::splitCommandLine(viaUtf16(text)));
}

CmdLineArgs::CmdLineArgs(const std::u16string& text) : m_state(std::make_unique<State>()) {
  m_state->commandLine = fromUtf16(text);
  m_state->parse(nr::platform::splitCommandLine(m_state->commandLine));
}

CmdLineArgs::CmdLineArgs(const std::wstring& text) : m_state(std::make_unique<State>()) {
  m_state->commandLine = fromWide(text);
  m_state->parse(nr::platform::splitCommandLine(m_state->commandLine));
}

CmdLineArgs::CmdLineArgs(int argc, char* argv[]) : m_state(std::make_unique<State>()) {
  m_state->commandLine = nr::platform::processCommandLine();
  std::vector<std::string> args;
  // A null entry becomes an empty string, so later arguments keep their index.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  m_state->parse(std::move(args));
}

CmdLineArgs::CmdLineArgs(int argc, wchar_t* argv[]) : m_state(std::make_unique<State>()) {
  m_state->commandLine = nr::platform::processCommandLine();
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(argv[i] ? fromWide(argv[i]) : std::string());
  m_state->parse(std::move(args));
}

CmdLineArgs::~CmdLineArgs() = default;

CmdLineArgs& CmdLineArgs::operator=(const CmdLineArgs& other) {
  // Copies into the existing State, so references from arguments() and positionals() stay bound
  // and show the new content. Extra options are not part of State and are left alone.
  if (this != &other) *m_state = *other.m_state;
  return *this;
}

CmdLineArgs& CmdLineArgs::defaultArgs() {
  static CmdLineArgs instance;
  return instance;
}

// Goes through assignment, so extra options already added to the shared instance survive a new
// parse.
CmdLineArgs& CmdLineArgs::parseDefault() {
  CmdLineArgs parsed(nr::platform::processCommandLine());
  CmdLineArgs& def = defaultArgs();
  def = parsed;
  return def;
}

std::string CmdLineArgs::getOptionValue(const std::string& name) const {
  // The first occurrence wins: equal names keep the order they were given in.
  auto it = m_state->options.lower_bound(nr::platform::optionName(name));
  // lower_bound gives the first name not less than the one sought, which may be another one: with
  // only "b" stored, a search for "a" lands on "b".
  if (it != m_state->options.end() && it->first != nr::platform::optionName(name)) it = m_state->options.end();
  std::string value = it != m_state->options.end() ? it->second : std::string();
  // An option given with an empty value also falls back to the extra options. These are searched
  // by the name as passed, without optionName.
  if (value.empty()) {
    auto extra = m_extraOptions.find(name);
    if (extra != m_extraOptions.end()) value = extra->second;
  }
  return value;
}

bool CmdLineArgs::hasFlag(const std::string& name) const {
  return m_state->flags.count(nr::platform::optionName(name)) != 0;
}

// The index counts positionals only, not options or flags; one out of range gives an empty string.
std::string CmdLineArgs::at(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= m_state->positionals.size()) return m_state->empty;
  return m_state->positionals[static_cast<size_t>(index)];
}

void CmdLineArgs::addExtraOption(const std::string& name, const std::string& value) {
  // An empty value would look the same as a missing option in getOptionValue, so it is not stored.
  if (name.empty() || value.empty()) return;
  m_extraOptions[name] = value;
}

std::string CmdLineArgs::getCommandLine() const { return m_state->commandLine; }

const std::vector<std::string>& CmdLineArgs::arguments() const { return m_state->arguments; }

const std::vector<std::string>& CmdLineArgs::positionals() const { return m_state->positionals; }

// Sorted by name rather than in command line order; a flag given twice appears twice.
std::vector<std::string> CmdLineArgs::flags() const { return {m_state->flags.begin(), m_state->flags.end()}; }

std::vector<std::pair<std::string, std::string>> CmdLineArgs::options() const {
  return {m_state->options.begin(), m_state->options.end()};
}

}  // namespace Nerith::Common
