// Command lines as texts (platform CommandLine, NRCommon's CmdLineArgs): a
// split text joins back to a text that splits into the same arguments, each
// argument quoted alone comes back whole, and both parses agree.
#include <string>
#include <vector>

#include "Common/CmdLineArgs.h"
#include "Common/StringHelper.h"
#include "FuzzTarget.h"
#include "nrplatform/CommandLine.h"

namespace nr::fuzz::command_line_target {

// Brackets each argument so that empty ones and inner spaces stay visible in a failure message:
// {"a b", ""} becomes [a b][].
std::string shown(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += "[" + a + "]";
  return out;
}

}  // namespace nr::fuzz::command_line_target

NR_FUZZ_TARGET(command_line) {
  using namespace nr::fuzz::command_line_target;
  namespace P = nr::platform;
  // Built with its length, so zero bytes in the input stay part of the text.
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.empty()) return;  // the running program's own path

  const std::vector<std::string> args = P::splitCommandLine(text);
  NR_FUZZ_CHECK(!args.empty(), "no program in a text");
  const std::string joined = P::joinCommandLine(args);
  // The arguments are compared, not the texts, since joining may quote or space them differently
  // from the input.
  NR_FUZZ_CHECK(P::splitCommandLine(joined) == args,
                "join does not split back: " + shown(args) + " -> " + joined + " -> " + shown(P::splitCommandLine(joined)));
  // Starts past the program name; the "p " in front gives each quoted argument the same second
  // place, so exactly two must come back.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::vector<std::string> one = P::splitCommandLine("p " + P::quoteArgument(args[i]));
    NR_FUZZ_CHECK(one.size() == 2 && one[1] == args[i], "a quoted argument does not come back: [" + args[i] + "]");
  }
  const std::string tail = P::commandLineTail(text);
  // The size test must come first: a longer tail would wrap the subtraction. A 3-byte tail of a
  // 5-byte text is compared from offset 2.
  NR_FUZZ_CHECK(tail.size() <= text.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0,
                "the tail is not the end of the text");

  const P::ParsedArguments parsed = P::parseArguments(args);
  NR_FUZZ_CHECK(parsed.positionals.size() + parsed.flags.size() + parsed.options.size() <= args.size(),
                "more parts than arguments");

  // NRCommon's form of the same text: valid UTF-8 is split alike.
  const Nerith::Common::CmdLineArgs cmd(text);
  const std::u16string wide = Nerith::Common::StringHelper::Utf8ToUtf16(text);
  // Holds only when the conversion to UTF-16 and back lost nothing; for other bytes the two parses
  // are not compared.
  if (Nerith::Common::StringHelper::Utf16ToUtf8(wide) == text) {
    NR_FUZZ_CHECK(cmd.arguments() == args, "CmdLineArgs splits otherwise: " + shown(cmd.arguments()));
    NR_FUZZ_CHECK(cmd.positionals() == parsed.positionals, "CmdLineArgs sorts otherwise");
    const Nerith::Common::CmdLineArgs fromWide(wide);
    NR_FUZZ_CHECK(fromWide.arguments() == args, "the UTF-16 text splits otherwise");
    for (const auto& [name, value] : parsed.options) {
      // Looked up by name instead of using the pair's value, so a repeated name is held to one
      // answer; an empty answer is not compared.
      const std::string first = P::optionValue(parsed, name);
      if (!first.empty()) NR_FUZZ_CHECK(cmd.getOptionValue(name) == first, "the option " + name + " reads otherwise");
    }
    for (const std::string& flag : parsed.flags) NR_FUZZ_CHECK(cmd.hasFlag(flag), "the flag " + flag + " is lost");
  }
  // Outside the UTF-8 condition: the text must be kept byte for byte even when it does not
  // convert.
  NR_FUZZ_CHECK(cmd.getCommandLine() == text, "the text is not kept");
}
