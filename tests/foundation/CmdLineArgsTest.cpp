/*
 * Checks how command line text is split by Windows quoting rules and sorted into positionals,
 * flags and options with values. The text goes through the splitter first, then CmdLineArgs sorts
 * the arguments; a lookup tries the parsed options and falls back to extra options added by hand.
 * The default instance is shared by the process, so an extra added to it outlasts its test. The
 * last test runs nr-cmdline twice, feeding the command line reported by the first run to the
 * second.
 */
#include "Common/CmdLineArgs.h"
#include "nrplatform/CommandLine.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QProcess>
#include <QStringList>

#include <string>
#include <vector>

namespace {

using Nerith::Common::CmdLineArgs;
using Strings = std::vector<std::string>;

// In a\\\"b three backslashes before a quote give one backslash and a literal quote; in a\\"b c"
// two give one backslash and the quote opens, keeping the blank inside. The program name follows a
// simpler rule: "a"b ends at the second quote, so b is a separate argument, while a later c" d"e
// stays one, c de. A leading blank means an empty program name.
TEST(CommandLineSplit, WindowsRules) {
  struct Case {
    std::string text;
    Strings args;
  } cases[] = {
      {R"("C:\Program Files\x.exe" --autorun)", {R"(C:\Program Files\x.exe)", "--autorun"}},
      {R"(C:\dir\x.exe  a	b)", {R"(C:\dir\x.exe)", "a", "b"}},                 // runs of blanks and tabs
      {R"(p "a b" c" d"e)", {"p", "a b", "c de"}},                               // quotes open and close
      {R"(p a\\\"b a\\"b c" x)", {"p", R"(a\"b)", R"(a\b c)", "x"}},            // 2n+1 and 2n backslashes
      {R"(p a\\b "c\\" d\)", {"p", R"(a\\b)", R"(c\)", R"(d\)"}},               // other backslashes stay
      {R"(p "" x)", {"p", "", "x"}},                                             // an empty argument
      {R"("a"b c)", {"a", "b", "c"}},                                            // program ends at its quote
      {R"("unclosed prog)", {"unclosed prog"}},
      {R"(p "open ended)", {"p", "open ended"}},
      {" lead", {"", "lead"}},
  };
  for (const Case& c : cases) EXPECT_EQ(nr::platform::splitCommandLine(c.text), c.args) << c.text;
  EXPECT_EQ(nr::platform::splitCommandLine(""), Strings{nr::platform::executablePath()});
}

// Just the result is compared, not the joined text, so the quoting may change as long as empty
// arguments survive and blanks, quotes and end backslashes come back as text.
TEST(CommandLineSplit, JoinedArgumentsSplitBackTheSame) {
  Strings args = {"/opt/my games/launcher", "plain", "", "two words", "tab\there", R"(quote"inside)",
                  R"(trailing\)", R"(trailing space\ )", R"(\\"mixed\\")", "--url=nr://x?a=1&b=\"2\"", "ü ñ"};
  EXPECT_EQ(nr::platform::splitCommandLine(nr::platform::joinCommandLine(args)), args);
}

TEST(CmdLineArgs, ParsesOptionsFlagsAndPositionals) {
  struct Case {
    std::string text;
    Strings positionals;
    Strings flags;
    // An expected "" can mean an empty value, a flag or a name that was not taken: in the URL row
    // --script=f is given, yet yields "". The row after it shows that an empty --url= does not
    // swallow what follows. For a repeated name the first value wins, so --a=1 --a=2 -a=3 gives 1.
    std::vector<std::pair<std::string, std::string>> values;  // getOptionValue
  } cases[] = {
      {"p --url=a=b", {"p"}, {}, {{"url", "a=b"}, {"--url", "a=b"}, {"-url", "a=b"}}},
      {"p --silent", {"p"}, {"silent"}, {{"silent", ""}}},
      {"p --game abc", {"p", "abc"}, {"game"}, {{"game", ""}}},
      {"p -5 --x= -0.5 -1e3 -7days /s", {"p", "-5", "-0.5", "-1e3", "-7days", "/s"}, {}, {{"x", ""}}},
      {"p --a=1 --a=2 --b=2 -a=3", {"p"}, {}, {{"a", "1"}, {"b", "2"}}},
      {"p - --", {"p"}, {"-", "--"}, {}},
      {R"("C:\Program Files\x.exe" --autorun)", {R"(C:\Program Files\x.exe)"}, {"autorun"}, {}},
      {R"(p "--data=a b" "" x)", {"p", "", "x"}, {}, {{"data", "a b"}}},
      // What follows a URL is the URL's text: no option, flag or positional.
      {R"(p --data=d x "--url=qlt://x" --script=f "--fe-url=y" --quit-after-init --url=z y "")",
       {"p", "x"},
       {},
       {{"url", "qlt://x"}, {"data", "d"}, {"script", ""}, {"fe-url", ""}}},
      {"p --url= --data=d --update", {"p"}, {"update"}, {{"url", ""}, {"data", "d"}}},
  };
  for (const Case& c : cases) {
    CmdLineArgs args(c.text);
    EXPECT_EQ(args.positionals(), c.positionals) << c.text;
    EXPECT_EQ(args.flags(), c.flags) << c.text;
    for (const auto& [name, value] : c.values) EXPECT_EQ(args.getOptionValue(name), value) << c.text << " " << name;
    for (const std::string& flag : c.flags) {
      EXPECT_TRUE(args.hasFlag(flag)) << c.text;
      // A name made only of dashes is taken whole, so "--" + "-" asks for "---".
      EXPECT_EQ(args.hasFlag("--" + flag), flag.find_first_not_of('-') != std::string::npos) << c.text;
    }
    EXPECT_EQ(args.getCommandLine(), c.text);
  }
  CmdLineArgs url("p --url=x");
  EXPECT_FALSE(url.hasFlag("url"));  // an option with a value is not a flag
  CmdLineArgs number("p -5");
  EXPECT_FALSE(number.hasFlag("5"));
}

TEST(CmdLineArgs, AtIsEmptyOutOfRange) {
  CmdLineArgs args("p a b");
  EXPECT_EQ(args.at(0), "p");
  EXPECT_EQ(args.at(2), "b");
  EXPECT_EQ(args.at(3), "");
  EXPECT_EQ(args.at(-1), "");
  // A default object has no program name, unlike one built from empty text, which takes the
  // running program's path.
  EXPECT_EQ(CmdLineArgs().at(0), "");
}

TEST(CmdLineArgs, ExtraOptionsAreExactFallbacks) {
  CmdLineArgs args("p -5 --x= --game=g");
  args.addExtraOption("url", "x");
  args.addExtraOption("x", "fallback");
  args.addExtraOption("game", "ignored");
  args.addExtraOption("", "v");
  args.addExtraOption("empty", "");
  EXPECT_EQ(args.getOptionValue("url"), "x");
  EXPECT_EQ(args.getOptionValue("--url"), "");  // extra options match the exact text
  EXPECT_EQ(args.getOptionValue("x"), "fallback");  // given, but empty
  EXPECT_EQ(args.getOptionValue("game"), "g");
  // An extra with an empty name is not found, although it was added with the value v.
  EXPECT_EQ(args.getOptionValue(""), "");
  EXPECT_EQ(args.getOptionValue("empty"), "");
  // Adding an extra again replaces its value, unlike a repeated option in the text.
  args.addExtraOption("url", "y");
  EXPECT_EQ(args.getOptionValue("url"), "y");

  // A copy answers like its source but has no extra options; assignment
  // keeps the target's.
  CmdLineArgs copy(args);
  EXPECT_EQ(copy.getOptionValue("game"), "g");
  EXPECT_EQ(copy.getOptionValue("url"), "");
  EXPECT_EQ(copy.getCommandLine(), args.getCommandLine());
  // The empty --url= lets the lookup fall through to the extra. After the assignment the parsed
  // part comes from the source, which has no url at all, so "kept" still answers.
  CmdLineArgs target("q --url=");
  target.addExtraOption("url", "kept");
  target = CmdLineArgs("r --game=h");
  EXPECT_EQ(target.getOptionValue("url"), "kept");
  EXPECT_EQ(target.getOptionValue("game"), "h");
  EXPECT_EQ(target.at(0), "r");
}

TEST(CmdLineArgs, EmptyTextIsTheRunningProgram) {
  CmdLineArgs args{std::string()};
  EXPECT_EQ(args.positionals(), Strings{nr::platform::executablePath()});
  EXPECT_EQ(args.getCommandLine(), "");
}

TEST(CmdLineArgs, WideAndUtf8FormsAgree) {
  std::string text = "p --name=J\xC3\xBCrgen \xE2\x82\xAC";
  CmdLineArgs narrow(text);
  CmdLineArgs utf16(u"p --name=J\u00FCrgen \u20AC");
  CmdLineArgs wide(L"p --name=J\u00FCrgen \u20AC");
  for (const CmdLineArgs* a : {&utf16, &wide}) {
    EXPECT_EQ(a->getCommandLine(), text);
    EXPECT_EQ(a->getOptionValue("name"), narrow.getOptionValue("name"));
    // at counts positionals: --name is skipped, so index 1 is the euro sign.
    EXPECT_EQ(a->at(1), "\xE2\x82\xAC");
  }
}

TEST(CmdLineArgs, DefaultInstanceParsesThisProcessAndKeepsExtras) {
  CmdLineArgs& def = CmdLineArgs::defaultArgs();
  def.addExtraOption("url", "extra");
  CmdLineArgs& parsed = CmdLineArgs::parseDefault();
  EXPECT_EQ(&parsed, &def);
  EXPECT_EQ(def.getCommandLine(), nr::platform::processCommandLine());
  EXPECT_EQ(def.arguments(), nr::platform::processArguments());
  // Holds only while the test program is started without a non-empty --url, which would win over
  // the extra.
  EXPECT_EQ(def.getOptionValue("url"), "extra");
}

nlohmann::json runCmdline(const QStringList& args, const std::string& input = std::string()) {
  QProcess p;
  p.start(QString::fromStdString(nr::test::binDir() + "/nr-cmdline"), args);
  // With --stdin the channel is closed even for empty input, so that a child reading to the end of
  // its input is not left waiting.
  if (!input.empty() || args == QStringList{"--stdin"}) {
    p.write(input.data(), static_cast<qint64>(input.size()));
    p.closeWriteChannel();
  }
  // A failed run gives null and malformed output a discarded value, since parse is told not to
  // throw. Neither is an object, so callers check is_object before using the fields.
  if (!p.waitForFinished(60000) || p.exitCode() != 0) return nullptr;
  return nlohmann::json::parse(p.readAllStandardOutput().toStdString(), nullptr, false);
}

// What a second instance sends as its message parses back to its arguments.
TEST(CmdLineArgs, ProcessCommandLineReparsesToTheSameArguments) {
  // The URL stands last because the parser would take later arguments as part of its text.
  QStringList given = {"", "two words", "-5", "--silent", "back\\slash\\", QString::fromUtf8("caf\xC3\xA9"),
                       "--url=nr://game?id=1&x=\"q\""};
  nlohmann::json self = runCmdline(given);
  ASSERT_TRUE(self.is_object());
  EXPECT_EQ(self["arguments"], self["argv"]);
  EXPECT_EQ(self["flags"], nlohmann::json({"silent"}));
  EXPECT_EQ(self["options"], nlohmann::json::parse(R"([["url","nr://game?id=1&x=\"q\""]])"));

  // The second run is itself started with just --stdin, so its parse is compared with the argv of
  // the first.
  nlohmann::json reparsed = runCmdline({"--stdin"}, self["commandLine"].get<std::string>());
  ASSERT_TRUE(reparsed.is_object());
  EXPECT_EQ(reparsed["arguments"], self["argv"]);
  EXPECT_EQ(reparsed["positionals"], self["positionals"]);
  EXPECT_EQ(reparsed["options"], self["options"]);
}

}  // namespace
