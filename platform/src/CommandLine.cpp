/*
 * Splits, quotes and joins command lines by the Windows rules and sorts arguments into flags,
 * options and positionals. quoteArgument writes backslashes and quotes so that splitCommandLine
 * gives the same argument back. processArguments reads this process's arguments from the kernel,
 * and processCommandLine turns them into one text, preferring the one in an environment variable
 * as long as it splits into the same arguments.
 */
#include "nrplatform/CommandLine.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <locale>
#include <sstream>
#include <unistd.h>

namespace nr::platform {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool startsWithNumber(const std::string& arg) {
  std::istringstream in(arg);
  // The classic locale keeps the decimal point the same whatever the global locale is.
  in.imbue(std::locale::classic());
  double value = 0;
  in >> value;
  return !in.fail() && !in.bad();
}

// A start by the URL protocol: "--url=<URL>".
constexpr const char kUrlOption[] = "url";

}  // namespace

std::string optionName(const std::string& arg) {
  // "-a" and "--a" both give "a"; an argument of dashes alone comes back whole.
  size_t first = arg.find_first_not_of('-');
  return first == std::string::npos ? arg : arg.substr(first);
}

ParsedArguments parseArguments(const std::vector<std::string>& args) {
  ParsedArguments parsed;
  for (const std::string& arg : args) {
    // The number test lets "-5" through as a positional instead of a flag. Only the start has to
    // be a number, so "-5x" is one too.
    if (startsWithNumber(arg) || arg.empty() || arg[0] != '-') {
      parsed.positionals.push_back(arg);
      continue;
    }
    std::string name = optionName(arg);
    // The first "=" divides, so "--a=b=c" gives the name "a" and the value "b=c".
    size_t eq = name.find('=');
    if (eq == std::string::npos) {
      parsed.flags.push_back(name);
      continue;
    }
    parsed.options.emplace_back(name.substr(0, eq), name.substr(eq + 1));
    // What follows a URL is the URL's own text, however it was split: it
    // says nothing to the program.
    if (parsed.options.back().first == kUrlOption && !parsed.options.back().second.empty()) break;
  }
  return parsed;
}

std::string optionValue(const ParsedArguments& parsed, const std::string& name) {
  // The name may be given with or without dashes, and the first match wins. A missing option and
  // an empty value both give an empty text.
  const std::string wanted = optionName(name);
  for (const auto& option : parsed.options)
    if (option.first == wanted) return option.second;
  return std::string();
}

std::vector<std::string> splitCommandLine(const std::string& text) {
  if (text.empty()) return {executablePath()};
  std::vector<std::string> out;
  const size_t n = text.size();
  size_t i = 0;
  // The program's name has simpler rules than the rest: a backslash is an ordinary character, and
  // a leading quote runs to the next quote or, without one, to the end of the text.
  if (text[0] == '"') {
    size_t end = text.find('"', 1);
    if (end == std::string::npos) {
      out.push_back(text.substr(1));
      i = n;
    } else {
      out.push_back(text.substr(1, end - 1));
      i = end + 1;
    }
  } else {
    while (i < n && !isBlank(text[i])) ++i;
    out.push_back(text.substr(0, i));
  }
  for (;;) {
    while (i < n && isBlank(text[i])) ++i;
    if (i >= n) break;
    std::string arg;
    // Quotes start an argument even when nothing is between them, so a bare pair gives an empty
    // one.
    bool quoted = false;
    while (i < n && (quoted || !isBlank(text[i]))) {
      char c = text[i];
      // Backslashes are special only in front of a quote. Two and a quote give one backslash and
      // switch quoting; three and a quote give one backslash and a literal quote.
      if (c == '\\') {
        size_t k = i;
        while (k < n && text[k] == '\\') ++k;
        size_t count = k - i;
        if (k < n && text[k] == '"') {
          arg.append(count / 2, '\\');
          if (count % 2) arg += '"';
          else quoted = !quoted;
          i = k + 1;
        } else {
          // Elsewhere each backslash stands for itself.
          arg.append(count, '\\');
          i = k;
        }
      } else if (c == '"') {
        quoted = !quoted;
        ++i;
      } else {
        arg += c;
        ++i;
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

std::string commandLineTail(const std::string& text) {
  size_t i = 0;
  const size_t n = text.size();
  // The program's name ends where splitCommandLine ends it; the rest is returned unsplit, with its
  // quotes.
  if (n > 0 && text[0] == '"') {
    size_t end = text.find('"', 1);
    i = end == std::string::npos ? n : end + 1;
  } else {
    while (i < n && !isBlank(text[i])) ++i;
  }
  while (i < n && isBlank(text[i])) ++i;
  return text.substr(i);
}

std::string quoteArgument(const std::string& arg) {
  // An empty argument needs quotes, or it would vanish when the line is split again.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // One backslash before a quote is written as 1 * 2 + 1 = 3: the pair stands for the
      // backslash, the last escapes the quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled so they stay literal.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string joinCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i == 0) {
      // The program cannot hold a double quote under these rules.
      bool quote = a.empty() || a.find_first_of(" \t") != std::string::npos || a[0] == '"';
      out += quote ? "\"" + a + "\"" : a;
    } else {
      out += ' ';
      out += quoteArgument(a);
    }
  }
  return out;
}

std::vector<std::string> processArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t nul = raw.find('\0', start);
    // Each argument ends with a NUL, so two in a row mean an empty argument, which is kept. A last
    // one without a NUL runs to the end.
    if (nul == std::string::npos) nul = raw.size();
    args.push_back(raw.substr(start, nul - start));
    start = nul + 1;
  }
  return args;
}

std::string processCommandLine() {
  std::vector<std::string> args = processArguments();
  const char* given = std::getenv(kCommandLineVariable);
  // A text meant for another process, say one inherited from a parent, normally splits differently
  // and is passed over.
  if (given && *given && splitCommandLine(given) == args) return given;
  return joinCommandLine(args);
}

std::string executablePath() {
  char buf[PATH_MAX + 1];
  // readlink writes no closing NUL, so the length comes from its result.
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace nr::platform
