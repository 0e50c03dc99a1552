// launcher in an installation of its own: the recorder program stands in
// for QLT.exe and prints what it was started with.
#include "nrplatform/ChildProcess.h"
#include "nrplatform/CommandLine.h"
#include "nrplatform/ProcessStart.h"
#include "nrtest/TempEnv.h"
#include "nrtest/TestSigner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using nr::platform::ChildProcess;

namespace {

// Shared by runProgram and runCommandLine. The defaults are what a caller gets when the pipe or
// the start failed: exit code -1 and no text.
struct RunResult {
  int exitCode = -1;
  std::string out;  // what the started program printed
};

// Runs a program to its end and reads its standard output until every
// writer (it and whatever it started) has closed it.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& environment = {}) {
  RunResult run;
  int fds[2];
  // Close-on-exec keeps the raw pipe ends out of the child, which gets only the copy set up as its
  // standard output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  ChildProcess::StdHandles handles;
  handles.out = fds[1];
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  int err = 0;
  ChildProcess::Options options;
  options.environment = environment;
  std::unique_ptr<ChildProcess> child = ChildProcess::spawn(program, argv, handles, options, &err);
  ::close(fds[1]);
  // The write end is closed by now whether or not the start worked. On failure only the read end
  // is left to release.
  if (!child) {
    ::close(fds[0]);
    ADD_FAILURE() << "cannot start " << program << ": " << err;
    return run;
  }
  char buf[4096];
  // Ends on end of file (0) as well as on a read error (-1). End of file can only come because
  // this process closed its own write end above; with it open the loop would wait forever.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    run.out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // Waiting comes after reading: a child that prints more than the pipe holds blocks until someone
  // reads, so the reverse order could hang both sides.
  child->wait(0xFFFFFFFFu);
  // 1000 stands for "ended without an exit code". It differs from the -1 of a program that never
  // started and from the codes 0 and 255 the tests expect.
  run.exitCode = static_cast<int>(child->exitCode().value_or(1000));
  return run;
}

// Reads a pipe to its end: every writer (a program and whatever it started)
// has closed it.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Starts a command-line text as Windows starts a registered command (the
// platform's CreateProcessW), its standard output into a pipe.
RunResult runCommandLine(const std::string& commandLine, const std::string& workingDir) {
  RunResult run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  // createProcess is given no handles here, so the child takes over this process's descriptor 1.
  // It is pointed at the pipe for the start and then put back; anything this process printed in
  // between would land in the pipe. The copy made by dup2 does not carry close-on-exec, so it
  // survives into the child.
  const int saved = ::dup(1);
  ::dup2(fds[1], 1);
  std::unique_ptr<ChildProcess> child;
  const uint32_t err = nr::platform::createProcess(commandLine, workingDir, &child);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fds[1]);
  if (err != 0 || !child) {
    ::close(fds[0]);
    ADD_FAILURE() << "cannot start " << commandLine << ": " << err;
    return run;
  }
  // Both write ends held here, fds[1] and the borrowed descriptor 1, must be gone by now, or
  // readAll would never see the end of the pipe.
  run.out = readAll(fds[0]);
  ::close(fds[0]);
  child->wait(0xFFFFFFFFu);
  run.exitCode = static_cast<int>(child->exitCode().value_or(1000));
  return run;
}

// CommandLineToArgvW as Windows has it for the arguments after the program:
// the rules of nr::platform::splitCommandLine, and a doubled quote inside a
// quoted section gives one literal quote.
std::vector<std::string> windowsSplit(const std::string& text) {
  std::vector<std::string> out = nr::platform::splitCommandLine(text);
  const std::string tail = nr::platform::commandLineTail(text);
  // Only the program name is kept from the platform's split, since the quoting rules below hold
  // just for the arguments. The tail is then parsed afresh.
  out.resize(1);
  size_t i = 0;
  const size_t n = tail.size();
  for (;;) {
    while (i < n && (tail[i] == ' ' || tail[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    // One argument runs to the next blank outside quotes, or to the end of the text even when a
    // quoted section is still open.
    while (i < n && (quoted || (tail[i] != ' ' && tail[i] != '\t'))) {
      // Backslashes are counted first, because their meaning depends on whether a quote follows
      // the run.
      size_t k = i;
      while (k < n && tail[k] == '\\') ++k;
      if (k < n && tail[k] == '"') {
        // Before a quote each pair of backslashes gives one, and an odd one left over makes the
        // quote literal. Three backslashes and a quote: 3 / 2 = 1 backslash, 3 % 2 = 1, so a
        // literal quote follows.
        arg.append((k - i) / 2, '\\');
        if ((k - i) % 2) {
          arg += '"';
        } else if (quoted && k + 1 < n && tail[k + 1] == '"') {
          // The doubled quote leaves the section open: "b c""" opens, takes b c, adds one literal
          // quote here, and the last quote closes it, giving b c".
          arg += '"';
          ++k;
        } else {
          // A bare quote only switches the state and adds nothing, so "" still yields an argument,
          // an empty one.
          quoted = !quoted;
        }
        i = k + 1;
      } else if (k > i) {
        // Backslashes with no quote behind them are ordinary characters, as in C:\dir.
        arg.append(k - i, '\\');
        i = k;
      } else {
        arg += tail[i++];
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

// Runs a program from the test binaries' folder. args[0] is its name, so the list must not be
// empty; what it prints is dropped.
int runTool(const std::vector<std::string>& args) {
  return runProgram(nr::test::binDir() + "/" + args[0], {args.begin() + 1, args.end()}).exitCode;
}

// Each test lays out an installation with install, starts launcher.exe, and then looks at two
// traces: the recorder's JSON, which shows what was started and how, and the message box log,
// which shows what the launcher reported instead.
class LauncherTest : public nr::test::TempEnvTest {
 protected:
  // The variables are set in the test process itself, and the programs it starts inherit them. A
  // fatal failure here keeps the test body from running, so tests can rely on signer being usable.
  void SetUp() override {
    ::setenv("NR_MESSAGEBOX_LOG", env.path("boxes.log").c_str(), 1);
    ::unsetenv("NR_PLATFORM_ELEVATED");
    // The company's signing certificate, its root trusted on this machine.
    signer = std::make_unique<nr::test::TestSigner>(env.path("signing"));
    ASSERT_TRUE(signer->ok());
    ASSERT_TRUE(signer->trustIn(env.platformRoot()));
  }
  void TearDown() override { ::unsetenv("NR_PLATFORM_ELEVATED"); }

  // An application root with launcher.exe (file version 9.8.7.6, product
  // version `version`) and the recorder, signed by the company, as
  // <version>/QLT.exe.
  std::string install(const std::string& rel, const std::string& version = "2.5.0.17") {
    const std::string dir = env.makeDir(rel);
    EXPECT_EQ(runTool({"nr-version", "--restamp", nr::test::binDir() + "/launcher", dir + "/launcher.exe", "9.8.7.6",
                       version}),
              0);
    env.makeDir(rel + "/" + version);
    EXPECT_TRUE(signedRecorder(dir + "/" + version + "/QLT.exe", *signer));
    return dir;
  }
  // Takes the signer as an argument so that tests can also sign with a wrong one. False when the
  // copy fails, in which case signing is not tried, or when signing fails.
  static bool signedRecorder(const std::string& file, const nr::test::TestSigner& by) {
    std::error_code ec;
    fs::copy_file(nr::test::binDir() + "/launcher_recorder", file, fs::copy_options::overwrite_existing, ec);
    return !ec && by.sign({file});
  }

  std::unique_ptr<nr::test::TestSigner> signer;

  // The whole log as one text. A missing log reads as empty, which is how tests check that no box
  // was shown; tests with several runs remove the file in between.
  std::string boxes() { return nr::test::readFile(env.path("boxes.log")); }
  std::string box(const std::string& text) { return "QLT.exe\t" + text + "\n"; }

  // The JSON record the recorder printed (null when it did not run).
  static nlohmann::json record(const RunResult& run) {
    // Text that is not JSON gives a discarded value instead of an exception, so an is_object check
    // catches both no output and broken output.
    return run.out.empty() ? nlohmann::json() : nlohmann::json::parse(run.out, nullptr, false);
  }

  // Patches the header of launcher.exe's version note.
  void patchNote(const std::string& file, size_t offset, char value) {
    std::string bytes = nr::test::readFile(file);
    // The length is given because the header holds zero bytes, at the first of which a plain C
    // string would end.
    const std::string header("\x07\0\0\0\x10\0\0\0\x01\0\x52\x4e" "Nerith\0", 19);
    size_t at = bytes.find(header);
    // The header must occur exactly once; otherwise the patch could change some other bytes and
    // the test would prove nothing.
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.find(header, at + 1), std::string::npos);
    bytes[at + offset] = value;
    // Rewriting the existing file keeps its permissions, so the launcher can still be started.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  }
};

TEST_F(LauncherTest, PassesItsArgumentsToTheMainProgramOfItsProductVersion) {
  const std::string root = install("Games/Root");
  const std::vector<std::vector<std::string>> table = {
      {},
      {"--url=nerith://open/demo"},
      {"two words", "", "\ttab"},
      {"say \"hi\"", "\"", "a\\\"b"},
      {"C:\\dir\\", "back\\\\slash", "end\\\\"},
      {"--data={\"game_slug\":\"x y\"}", "--jump=installer"},
  };
  // Each row has to come back unchanged after the launcher has passed it on, including the empty
  // argument, the tab, and quotes and backslashes that have a meaning in a command line.
  for (const auto& args : table) {
    RunResult run = runProgram(root + "/launcher.exe", args);
    EXPECT_EQ(run.exitCode, 0);
    nlohmann::json r = record(run);
    ASSERT_TRUE(r.is_object()) << run.out;
    EXPECT_EQ(r["args"].get<std::vector<std::string>>(), args);
    EXPECT_EQ(r["argv0"], root + "/2.5.0.17/QLT.exe");
    EXPECT_EQ(r["cwd"], root);
    EXPECT_EQ(r["elevated"], false);
  }
  EXPECT_EQ(boxes(), "");
}

// The URL protocol's command, "<launcher>" "--url=%1", with %1 replaced by
// what a web page chose: the main program gets one argument holding the
// whole URL, its quotes, blanks and control characters percent-encoded,
// however the command line is split.
TEST_F(LauncherTest, AUrlStartHandsOnTheWholeUrlAsOneArgument) {
  const std::string root = install("Games/Root");
  const std::string qlt = root + "/2.5.0.17/QLT.exe";
  const struct {
    std::string url;
    std::string forwarded;  // after --url=
  } cases[] = {
      {R"(qlt-test://x" --script=/tmp/calls.txt ")", "qlt-test://x%22%20--script=/tmp/calls.txt%20%22"},
      {R"(qlt-test://x" --container --fe-url=http://127.0.0.1:9/page ")",
       "qlt-test://x%22%20--container%20--fe-url=http://127.0.0.1:9/page%20%22"},
      {R"(qlt-test://x" --abtests=/tmp/a.json --quit-after-init ")",
       "qlt-test://x%22%20--abtests=/tmp/a.json%20--quit-after-init%20%22"},
      {R"(qlt-test://x"" --script=f "")", "qlt-test://x%22%22%20--script=f%20%22%22"},
      {R"(qlt-test://a\" --update \\")", R"(qlt-test://a\%22%20--update%20\\%22)"},
      {"qlt-test://l\r\n[2026-12-17 10:00:00.000 +00:00][1:1][info]:forged\tx\x7F",
       "qlt-test://l%0D%0A[2026-12-17%2010:00:00.000%20+00:00][1:1][info]:forged%09x%7F"},
      {"qlt-test://open/game?id=1&t=%22a%20b%22", "qlt-test://open/game?id=1&t=%22a%20b%22"},
      {"qlt-test://caf\xC3\xA9\\", "qlt-test://caf\xC3\xA9\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string registered = "\"" + root + "/launcher.exe\" \"--url=" + c.url + "\"";
    RunResult run = runCommandLine(registered, env.path("."));
    EXPECT_EQ(run.exitCode, 0);
    nlohmann::json r = record(run);
    ASSERT_TRUE(r.is_object()) << run.out;
    EXPECT_EQ(r["args"], nlohmann::json::array({"--url=" + c.forwarded}));
    const std::vector<std::string> expected{qlt, "--url=" + c.forwarded};
    const std::string commandLine = r["commandLine"];
    // Both ways of splitting must agree, since they differ on doubled quotes. With quotes and
    // blanks encoded, nothing is left for them to read differently.
    EXPECT_EQ(nr::platform::splitCommandLine(commandLine), expected);
    EXPECT_EQ(windowsSplit(commandLine), expected);
  }
  // The option further on: its value alone, nothing else of the tail.
  RunResult run = runCommandLine("\"" + root + "/launcher.exe\" --update \"--url=qlt-test://y z\" --script=f", "");
  // Neither --update before the URL nor --script=f behind it is handed on; the blank inside the
  // quoted value becomes %20.
  EXPECT_EQ(record(run)["args"], nlohmann::json::array({"--url=qlt-test://y%20z"}));
  EXPECT_EQ(boxes(), "");
}

// A program started from a command-line text reads that text, as on
// Windows; a text inherited from a parent that was started otherwise is not
// its command line.
TEST_F(LauncherTest, AStartedProgramReadsTheTextItWasStartedWith) {
  const std::string recorder = nr::test::binDir() + "/launcher_recorder";
  // Here each quote simply switches the state, so a"b c""" gives ab c, where windowsSplit would
  // give ab c" instead. The three blanks show that commandLine is the original text and not one
  // rebuilt from the arguments.
  const std::string text = "\"" + recorder + "\"   a\"b c\"\"\"  \"\"";
  nlohmann::json r = record(runCommandLine(text, ""));
  EXPECT_EQ(r["args"], nlohmann::json::array({"ab c", ""}));
  EXPECT_EQ(r["commandLine"], text);

  // The variable holds a text that does not match this start: it would give a second, empty
  // argument. The recorder must instead report a line built from its real arguments, with quotes
  // only around the one with a blank.
  const std::string stale = std::string(nr::platform::kCommandLineVariable) + "=" + text;
  r = record(runProgram(recorder, {"ab c"}, {stale}));
  EXPECT_EQ(r["commandLine"], recorder + " \"ab c\"");
}

TEST_F(LauncherTest, ReadsItsWholePathInADeepFolder) {
  std::string rel = "install";
  while (env.path(rel).size() < 300) rel += "/a-rather-long-folder-name-to-pass-the-path-limit";
  const std::string root = install(rel, "1.0.5.88");
  // 259 characters is the longest path that fits Windows' MAX_PATH of 260 with its closing zero,
  // so a launcher with a buffer of that size would get a cut-off path.
  ASSERT_GT((root + "/launcher.exe").size(), 259u);
  RunResult run = runProgram(root + "/launcher.exe", {"--update"});
  EXPECT_EQ(run.exitCode, 0);
  nlohmann::json r = record(run);
  ASSERT_TRUE(r.is_object()) << run.out;
  EXPECT_EQ(r["argv0"], root + "/1.0.5.88/QLT.exe");
  EXPECT_EQ(r["cwd"], root);
  EXPECT_EQ(r["args"], nlohmann::json::array({"--update"}));
}

TEST_F(LauncherTest, MissingMainProgramShowsTheSystemTextAndTheCommandLine) {
  const std::string root = install("Root");
  fs::remove_all(root + "/2.5.0.17");
  RunResult run = runProgram(root + "/launcher.exe", {});
  EXPECT_EQ(run.exitCode, 255);
  EXPECT_EQ(run.out, "");
  // One blank after the quoted path even without arguments.
  EXPECT_EQ(boxes(), box("[2-0]:The system cannot find the file specified.\r\n\"" + root + "/2.5.0.17/QLT.exe\" "));

  fs::remove(env.path("boxes.log"));
  // Something now exists at the path but cannot be run, so the message changes from not found to
  // access denied.
  env.makeDir("Root/2.5.0.17/QLT.exe");  // a folder, not a program
  run = runProgram(root + "/launcher.exe", {"--a", "b c"});
  EXPECT_EQ(run.exitCode, 255);
  EXPECT_EQ(boxes(), box("[2-0]:Access is denied.\r\n\"" + root + "/2.5.0.17/QLT.exe\" --a \"b c\""));
}

TEST_F(LauncherTest, StartsOnlyARealFileOfTheInstallationSignedByTheCompany) {
  const std::string root = install("Root");
  const std::string qlt = root + "/2.5.0.17/QLT.exe";
  // Its root is trusted and its name only adds " Ltd" to the company's, so the refusal must come
  // from comparing the full name.
  const nr::test::TestSigner other(env.path("other-signer"), nr::test::companySigner() + " Ltd");
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other.trustIn(env.platformRoot()));
  // The reverse case: made like the company's signer, but its root is never trusted.
  const nr::test::TestSigner untrusted(env.path("untrusted-signer"));
  ASSERT_TRUE(untrusted.ok());
  // A signed program outside the installation.
  const std::string outside = env.makeDir("outside/2.5.0.17");
  // Signed by the right signer, so the link cases can fail only because of where the file lies.
  ASSERT_TRUE(signedRecorder(outside + "/QLT.exe", *signer));
  const std::string notSigned = " is not signed by " + nr::test::companySigner();
  const std::string notOurs = ":Access is denied.\r\n" + qlt + " is not a file of the installation";
  const struct {
    const char* what;
    std::function<void()> make;
    std::string box;
  } cases[] = {
      {"not signed", [&] { fs::copy_file(nr::test::binDir() + "/launcher_recorder", qlt); },
       "[3-1]:No signature was present in the subject.\r\n" + qlt + notSigned},
      {"signed by another signer", [&] { ASSERT_TRUE(signedRecorder(qlt, other)); },
       "[3-1]:The subject is not trusted for the specified action.\r\n" + qlt + notSigned},
      {"signed under an untrusted root", [&] { ASSERT_TRUE(signedRecorder(qlt, untrusted)); },
       "[3-1]:A certificate chain processed, but terminated in a root certificate which is not trusted by the "
       "trust provider.\r\n" + qlt + notSigned},
      {"changed after signing",
       [&] {
         ASSERT_TRUE(signedRecorder(qlt, *signer));
         std::string bytes = nr::test::readFile(qlt);
         // Flipping one bit in the middle leaves the signature present but no longer matching.
         bytes[bytes.size() / 2] ^= 1;
         std::ofstream(qlt, std::ios::binary | std::ios::trunc) << bytes;
         fs::permissions(qlt, fs::perms::owner_all);
       },
       "[3-1]:The digital signature of the object did not verify.\r\n" + qlt + notSigned},
      {"a link to a signed program outside", [&] { fs::create_symlink(outside + "/QLT.exe", qlt); }, "[3-0]" + notOurs},
      {"a version folder that links outside",
       [&] {
         fs::remove_all(root + "/2.5.0.17");
         fs::create_directory_symlink(outside, root + "/2.5.0.17");
       },
       "[3-0]" + notOurs},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(qlt.c_str(), 0700), 0); }, "[3-0]" + notOurs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(env.path("boxes.log"));
    // remove_all deletes a link itself and not what it points to, so the outside program survives
    // the case that links the version folder.
    fs::remove_all(root + "/2.5.0.17");
    env.makeDir("Root/2.5.0.17");
    // Runs on an empty version folder. An ASSERT that fails inside make leaves only that function,
    // so the loop still goes on to start the launcher.
    c.make();
    RunResult run = runProgram(root + "/launcher.exe", {"--x"});
    EXPECT_EQ(run.exitCode, 255);
    EXPECT_EQ(run.out, "") << "nothing started";
    EXPECT_EQ(boxes(), box(c.box));
  }
}

TEST_F(LauncherTest, WithoutAReadableVersionStampItStartsNothing) {
  const std::string root = install("Root");
  const std::string exe = root + "/launcher.exe";
  const std::string copy = root + "/copy";
  // patchNote looks for the intact header, so the second half needs an unpatched launcher to start
  // from.
  fs::copy_file(exe, copy);

  patchNote(exe, 12, 'X');  // the note's name: no stamp
  RunResult run = runProgram(exe, {"--x"});
  EXPECT_EQ(run.exitCode, 255);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(boxes(), box("[1-0]:The specified resource type cannot be found in the image file.\r\n"));

  fs::remove(env.path("boxes.log"));
  fs::rename(copy, exe);
  // The header has 16 at this offset; 12 no longer matches the stamp's real size while the name
  // stays intact, so the stamp is found but cannot be read.
  patchNote(exe, 4, 12);  // the description size: a malformed stamp
  run = runProgram(exe, {"--x"});
  EXPECT_EQ(run.exitCode, 255);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(boxes(), box("[1-1]:The data is invalid.\r\n"));
}

TEST_F(LauncherTest, AMainProgramThatNeedsElevationGoesThroughThePrompt) {
  const std::string root = install("Root");
  const std::string qlt = root + "/2.5.0.17/QLT.exe";
  env.writeFile("Root/2.5.0.17/QLT.exe.manifest",
                "<assembly><trustInfo><security><requestedPrivileges>\n"
                "<requestedExecutionLevel level=\"requireAdministrator\" uiAccess=\"false\"/>\n"
                "</requestedPrivileges></security></trustInfo></assembly>\n");
  const std::string prompts = env.platformRoot() + "/elevation/prompts.log";
  // A declined prompt is not an error: exit code 0, no box, nothing started. Only a start that
  // fails after the prompt gives 255 and a box.
  struct Case {
    const char* answer;  // nullptr: no answer file
    int exitCode;
    bool started;
    std::string box;
  } cases[] = {
      {nullptr, 0, false, ""},
      {"decline\n", 0, false, ""},
      {"accept\n", 0, true, ""},
      {"fail\n", 255, false,
       "[2-1]:No application is associated with the specified file for this operation.\r\n\"" + qlt + "\" --x \"y z\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer ? c.answer : "(no answer)");
    fs::remove(env.path("boxes.log"));
    fs::remove(prompts);
    if (c.answer)
      env.writeFile("platform/elevation/prompt", c.answer);
    else
      fs::remove(env.platformRoot() + "/elevation/prompt");
    RunResult run = runProgram(root + "/launcher.exe", {"--x", "y z"});
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(boxes(), c.box.empty() ? "" : box(c.box));
    // One line per prompt: program, arguments and answer, separated by tabs. The answer is logged
    // without its line end, so "accept\n" is cut from 7 to 6 characters; a missing answer file
    // counts as "decline".
    EXPECT_EQ(nr::test::readFile(prompts), qlt + "\t--x \"y z\"\t" + (c.answer ? std::string(c.answer, 0, std::string(c.answer).size() - 1) : "decline") + "\n");
    nlohmann::json r = record(run);
    ASSERT_EQ(r.is_object(), c.started) << run.out;
    if (!c.started) continue;
    EXPECT_EQ(r["elevated"], true);
    EXPECT_EQ(r["cwd"], root);
    EXPECT_EQ(r["args"], nlohmann::json::array({"--x", "y z"}));
  }

  // An elevated launcher starts it directly, without a prompt.
  fs::remove(prompts);
  ::setenv("NR_PLATFORM_ELEVATED", "1", 1);
  RunResult run = runProgram(root + "/launcher.exe", {});
  nlohmann::json r = record(run);
  ASSERT_TRUE(r.is_object()) << run.out;
  EXPECT_EQ(r["elevated"], true);
  // The log was removed before this run, so its absence shows that no prompt was asked for.
  EXPECT_FALSE(fs::exists(prompts));
}

}  // namespace
