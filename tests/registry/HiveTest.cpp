/*
 * Exercises the registry store, which keeps each hive as a JSON file, through its free functions
 * and from several processes. The functions return a status, 0 for success, so set-up steps are
 * asserted and refused calls are compared with a named code. Tests on corruption and depth write
 * the hive file directly and then check that the store reports it and leaves it alone. The tests
 * on sharing start nr-reg or registry_writer from the build's binary directory, and their writes
 * must meet those of this process in the same hive file.
 */
#include "nrplatform/Registry.h"
#include "nrtest/TempEnv.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <filesystem>
#include <functional>

#include <unistd.h>

namespace {

namespace reg = nr::platform::registry;
using nr::test::TempEnvTest;
constexpr reg::Hive kCU = reg::Hive::CurrentUser;

// Writes the four bytes of v as they lie in memory. The expected bytes in the tests, such as {2,
// 0, 0, 0} for 2, therefore assume a little-endian machine.
long setDword(const std::string& key, const std::string& name, uint32_t v) {
  return reg::setValue(kCU, key, name, reg::kDword, &v, sizeof v);
}

// Runs a built program to its end; returns its exit code, -1 when it failed to run.
int run(const std::string& program, const QStringList& args, std::string* out = nullptr) {
  // A crash or a run longer than 20 seconds also counts as failed, and then *out is left as it
  // was. A caller that compares *out must check the exit code first.
  QProcess p;
  p.start(QString::fromStdString(nr::test::binDir() + "/" + program), args);
  if (!p.waitForFinished(20000) || p.exitStatus() != QProcess::NormalExit) return -1;
  if (out) *out = p.readAllStandardOutput().toStdString();
  return p.exitCode();
}

TEST_F(TempEnvTest, NamesIgnoreCaseAndKeepTheCaseTheyWereCreatedWith) {
  bool created = false;
  // The last part is "Ärger" in UTF-8 (C3 84). The next call spells it with "ä" (C3 A4), so case
  // folding has to work beyond ASCII.
  ASSERT_EQ(reg::createKey(kCU, "Software\\Nerith\\MixedCase\\\xC3\x84rger", true, &created), 0);
  EXPECT_TRUE(created);
  // The trailing backslash adds no empty key: the path still names the existing one, and created
  // is set back to false.
  ASSERT_EQ(reg::createKey(kCU, "SOFTWARE\\nerith\\MIXEDCASE\\\xC3\xA4RGER\\", true, &created), 0);
  EXPECT_FALSE(created);
  std::vector<std::string> names;
  ASSERT_EQ(reg::subKeys(kCU, "software\\NERITH", names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"MixedCase"});

  ASSERT_EQ(setDword("Software\\Nerith\\MixedCase", "Foo", 1), 0);
  // Writing under another spelling replaces the data of "Foo" and keeps its name, so one value
  // remains, holding 2.
  ASSERT_EQ(setDword("software\\nerith\\mixedcase", "FOO", 2), 0);
  std::vector<reg::Value> vals;
  ASSERT_EQ(reg::values(kCU, "Software\\Nerith\\MixedCase", vals), 0);
  ASSERT_EQ(vals.size(), 1u);
  EXPECT_EQ(vals[0].name, "Foo");
  EXPECT_EQ(vals[0].data, (std::vector<uint8_t>{2, 0, 0, 0}));
}

TEST_F(TempEnvTest, ReadsNeverCreateKeysOrTheHiveFile) {
  const std::string missing = "Software\\Nerith\\Missing";
  reg::Value v;
  std::vector<std::string> names;
  std::vector<reg::Value> vals;
  bool prot = false;
  EXPECT_EQ(reg::openKey(kCU, missing), reg::kNotFound);
  EXPECT_EQ(reg::queryValue(kCU, missing, "x", v), reg::kNotFound);
  EXPECT_EQ(reg::subKeys(kCU, missing, names), reg::kNotFound);
  EXPECT_EQ(reg::values(kCU, missing, vals), reg::kNotFound);
  EXPECT_EQ(reg::isWriteProtected(kCU, missing, prot), reg::kNotFound);
  EXPECT_EQ(reg::deleteValue(kCU, missing, "x"), reg::kNotFound);
  // Writing a value does not create its key, even for an empty value with no data pointer. Only
  // createKey makes keys.
  EXPECT_EQ(reg::setValue(kCU, missing, "x", reg::kNone, nullptr, 0), reg::kNotFound);
  // None of the failed calls above, the delete and the set included, may have written the file.
  EXPECT_FALSE(std::filesystem::exists(reg::hiveFile(kCU)));
  // A fresh machine already has the keys Windows always has.
  EXPECT_EQ(reg::openKey(kCU, "Software\\Microsoft\\Windows\\CurrentVersion\\Run"), 0);
  EXPECT_EQ(reg::openKey(kCU, "Software\\Classes"), 0);
  EXPECT_EQ(reg::openKey(reg::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"), 0);
  // Wow6432Node is looked up as an ordinary name and is not taken as another spelling of its
  // parent key.
  EXPECT_EQ(reg::openKey(kCU, "Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Wow6432Node"), reg::kNotFound);
}

TEST_F(TempEnvTest, ValuesKeepTheirTypeAndExactBytes) {
  ASSERT_EQ(reg::createKey(kCU, "Software\\Nerith\\Types"), 0);
  // The store must not interpret or repair data: string types keep odd lengths and missing
  // terminators, empty data stays empty, and a type number without a named constant comes back
  // unchanged.
  const struct {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> data;
  } cases[] = {
      {"", reg::kSz, {'d', 0, 0, 0}},           // the default value
      {"odd", reg::kSz, {'a', 0, 'b'}},          // malformed string data stays as written
      {"exp", reg::kExpandSz, {'%', 0, 0, 0}},
      {"bin", reg::kBinary, {0, 0xFF, 0x80}},
      {"empty", reg::kBinary, {}},
      {"dw", reg::kDword, {1, 2, 3, 4}},
      {"multi", reg::kMultiSz, {'x', 0, 0, 0, 'y', 0, 0, 0, 0, 0}},
      {"qw", reg::kQword, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"other", 0x12345, {9}},
      {"back\\slash", reg::kNone, {}},          // value names may hold "\"
  };
  // Every value is written before the first is read, so a later write that disturbed an earlier
  // value would show in the loop below.
  for (const auto& c : cases)
    ASSERT_EQ(reg::setValue(kCU, "Software\\Nerith\\Types", c.name, c.type, c.data.data(), c.data.size()), 0)
        << c.name;
  for (const auto& c : cases) {
    reg::Value v;
    ASSERT_EQ(reg::queryValue(kCU, "Software\\Nerith\\Types", c.name, v), 0) << c.name;
    EXPECT_EQ(v.name, c.name);
    EXPECT_EQ(v.type, c.type) << c.name;
    EXPECT_EQ(v.data, c.data) << c.name;
  }
  std::vector<reg::Value> vals;
  ASSERT_EQ(reg::values(kCU, "Software\\Nerith\\Types", vals), 0);
  // Asserted, because the loop below uses the same index for vals and cases.
  ASSERT_EQ(vals.size(), std::size(cases));
  for (size_t i = 0; i < vals.size(); ++i) EXPECT_EQ(vals[i].name, cases[i].name) << "first-written order";
}

TEST_F(TempEnvTest, DeleteKeyKeepsAKeyWithSubKeysAndDeleteTreeRemovesAll) {
  // Creates the missing parents Tree and A as well as B.
  ASSERT_EQ(reg::createKey(kCU, "Software\\Nerith\\Tree\\A\\B"), 0);
  ASSERT_EQ(setDword("Software\\Nerith\\Tree\\A", "v", 1), 0);
  // A still holds B, so deleteKey refuses it. B has no sub-keys, and the same call removes it two
  // lines further down.
  EXPECT_EQ(reg::deleteKey(kCU, "Software\\Nerith\\Tree\\A"), reg::kAccessDenied);
  EXPECT_EQ(reg::openKey(kCU, "Software\\Nerith\\Tree\\A\\B"), 0);
  EXPECT_EQ(reg::deleteKey(kCU, "Software\\Nerith\\Tree\\A\\B"), 0);
  // Tree still contains A with its value at this point, and deleteTree takes both without their
  // being emptied first.
  EXPECT_EQ(reg::deleteTree(kCU, "Software\\Nerith\\Tree"), 0);
  EXPECT_EQ(reg::openKey(kCU, "Software\\Nerith\\Tree"), reg::kNotFound);
  EXPECT_EQ(reg::openKey(kCU, "Software\\Nerith"), 0);
  EXPECT_EQ(reg::deleteTree(kCU, "Software\\Nerith\\Tree"), reg::kNotFound);
  // An empty path and a lone backslash both name the root of the hive, which can be neither
  // deleted nor emptied this way.
  EXPECT_EQ(reg::deleteKey(kCU, ""), reg::kAccessDenied);
  EXPECT_EQ(reg::deleteTree(kCU, "\\"), reg::kAccessDenied);
}

TEST_F(TempEnvTest, WriteProtectedKeyRefusesEveryWriteButReads) {
  const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  // The size of 4 counts the terminator the compiler adds to the literal: 'a', 0, 0, 0 is "a" in
  // UTF-16LE with its NUL.
  ASSERT_EQ(reg::setValue(kCU, key, "old", reg::kSz, "a\0\0", 4), 0);
  ASSERT_EQ(reg::setWriteProtected(kCU, key, true), 0);
  // The calls are wrapped in lambdas so that none runs while the table is built. Each runs in the
  // loop below, where a failure is reported with its label.
  const std::pair<const char*, std::function<long()>> writes[] = {
      {"set", [&] { return setDword(key, "new", 1); }},
      {"overwrite", [&] { return setDword(key, "old", 1); }},
      {"delete value", [&] { return reg::deleteValue(kCU, key, "old"); }},
      {"new sub-key", [&] { return reg::createKey(kCU, key + "\\Sub"); }},
      {"open for write", [&] { return reg::openKey(kCU, key, true); }},
      {"create for write", [&] { return reg::createKey(kCU, key, true); }},
      {"delete key", [&] { return reg::deleteKey(kCU, key); }},
      {"delete an ancestor tree", [&] { return reg::deleteTree(kCU, "Software\\Microsoft"); }},
  };
  // All eight get the same status, also those that only ask for write access, and the one that
  // starts two levels above the protected key's parent. A tree delete must therefore look for
  // protected keys before it removes anything.
  for (const auto& [what, op] : writes) EXPECT_EQ(op(), reg::kAccessDenied) << what;
  reg::Value v;
  EXPECT_EQ(reg::queryValue(kCU, key, "old", v), 0);
  EXPECT_EQ(reg::openKey(kCU, key, false), 0);
  // The key exists, so creating it without write access only opens it and is allowed.
  EXPECT_EQ(reg::createKey(kCU, key, false), 0);
  EXPECT_EQ(reg::openKey(kCU, "Software\\Microsoft\\Windows"), 0) << "nothing of the tree was deleted";

  // Protection does not block its own removal, or a key once protected could never be written
  // again.
  ASSERT_EQ(reg::setWriteProtected(kCU, key, false), 0);
  EXPECT_EQ(setDword(key, "new", 1), 0);
}

TEST_F(TempEnvTest, NamesMustBeUtf8AndWithinTheWindowsLimits) {
  // 255 is the longest key name accepted, and one more character is refused. The limit applies to
  // each part of a path, not to the whole path.
  const std::string longest(255, 'k');
  EXPECT_EQ(reg::createKey(kCU, "Software\\" + longest), 0);
  EXPECT_EQ(reg::createKey(kCU, "Software\\" + longest + "k"), reg::kInvalidParameter);
  EXPECT_EQ(reg::createKey(kCU, "Software\\bad\xFF"), reg::kInvalidParameter);
  // Value names have their own, larger limit: 16383 characters pass and 16384 do not.
  EXPECT_EQ(setDword("Software", std::string(16383, 'v'), 1), 0);
  EXPECT_EQ(setDword("Software", std::string(16384, 'v'), 1), reg::kInvalidParameter);
  // C3 opens a two-byte UTF-8 sequence that the name ends without completing. The FF tried above
  // can occur nowhere in UTF-8.
  EXPECT_EQ(setDword("Software", "bad\xC3", 1), reg::kInvalidParameter);
  std::vector<std::string> names;
  ASSERT_EQ(reg::subKeys(kCU, "Software", names), 0);
  EXPECT_NE(std::find(names.begin(), names.end(), longest), names.end());
}

TEST_F(TempEnvTest, HiveFileHasTheDocumentedFormat) {
  // A fresh hive starts with the keys Windows always has, as an earlier test shows. They are
  // removed so that the file below holds nothing but App.
  ASSERT_EQ(reg::deleteTree(kCU, "Software"), 0);
  ASSERT_EQ(reg::createKey(kCU, "App\\Locked"), 0);
  ASSERT_EQ(setDword("App", "n", 5), 0);
  // Six bytes: "hi" in UTF-16LE with its NUL, which the file shows as the hex text 680069000000.
  ASSERT_EQ(reg::setValue(kCU, "App", "", reg::kSz, "h\0i\0\0\0", 6), 0);
  ASSERT_EQ(reg::setWriteProtected(kCU, "App\\Locked", true), 0);
  // The comparison is byte for byte, so indentation, field order and the final newline are part of
  // the format. Values stand in the order they were written, which puts the default value after
  // "n". "protected" appears only on the key that has it set.
  EXPECT_EQ(nr::test::readFile(reg::hiveFile(kCU)),
            "{\n"
            " \"format\": \"nr-registry\",\n"
            " \"version\": 1,\n"
            " \"root\": {\n"
            "  \"name\": \"\",\n"
            "  \"values\": [],\n"
            "  \"keys\": [\n"
            "   {\n"
            "    \"name\": \"App\",\n"
            "    \"values\": [\n"
            "     {\n"
            "      \"name\": \"n\",\n"
            "      \"type\": 4,\n"
            "      \"data\": \"05000000\"\n"
            "     },\n"
            "     {\n"
            "      \"name\": \"\",\n"
            "      \"type\": 1,\n"
            "      \"data\": \"680069000000\"\n"
            "     }\n"
            "    ],\n"
            "    \"keys\": [\n"
            "     {\n"
            "      \"name\": \"Locked\",\n"
            "      \"protected\": true,\n"
            "      \"values\": [],\n"
            "      \"keys\": []\n"
            "     }\n"
            "    ]\n"
            "   }\n"
            "  ]\n"
            " }\n"
            "}\n");
  std::string text;
  // An empty path dumps the whole hive. Unlike the file, the dump is for people: the unnamed value
  // is shown as (Default), a DWORD in hexadecimal and decimal, and strings as text.
  ASSERT_EQ(reg::dump(kCU, "", text), 0);
  EXPECT_EQ(text,
            "HKCU\n"
            "\n"
            "HKCU\\App\n"
            "    n    REG_DWORD    0x5 (5)\n"
            "    (Default)    REG_SZ    hi\n"
            "\n"
            "HKCU\\App\\Locked    [write-protected]\n");
}

TEST_F(TempEnvTest, CorruptHiveIsReportedAndNeverOverwritten) {
  // Each text breaks one rule: complete JSON, version 1, sibling names that differ in more than
  // case, whole bytes of hex data, and the right JSON type for every field.
  const char* bad[] = {
      "{\"format\": \"nr-registry\", \"version\": 1, \"root\": {\"name\": \"\", \"values\": [",  // torn
      "{\"format\": \"nr-registry\", \"version\": 2, \"root\": {\"name\": \"\"}}",
      "{\"format\": \"nr-registry\", \"version\": 1, \"root\": {\"name\": \"\", \"keys\": "
      "[{\"name\": \"a\"}, {\"name\": \"A\"}]}}",  // duplicate key
      "{\"format\": \"nr-registry\", \"version\": 1, \"root\": {\"name\": \"\", \"values\": "
      "[{\"name\": \"v\", \"type\": 3, \"data\": \"0\"}]}}",  // half a byte
      // Fields of another type.
      "{\"format\": 1, \"version\": 1, \"root\": {\"name\": \"\"}}",
      "{\"format\": \"nr-registry\", \"version\": \"1\", \"root\": {\"name\": \"\"}}",
      "{\"format\": \"nr-registry\", \"version\": 1, \"root\": [{\"name\": \"\"}]}",
  };
  // Leaves this process with a good hive already loaded, so the cases below also show that a file
  // changed on disk is read again and not answered from memory.
  ASSERT_EQ(reg::createKey(kCU, "Software\\Nerith"), 0);
  for (const char* text : bad) {
    env.writeFile("platform/registry/HKCU.json", text);
    reg::Value v;
    EXPECT_EQ(reg::openKey(kCU, "Software"), reg::kRegistryCorrupt) << text;
    EXPECT_EQ(reg::queryValue(kCU, "", "v", v), reg::kRegistryCorrupt) << text;
    // A write must fail too. Starting again from an empty hive would replace the file and lose
    // whatever could still be recovered from it.
    EXPECT_EQ(setDword("", "v", 1), reg::kRegistryCorrupt) << text;
    EXPECT_EQ(nr::test::readFile(reg::hiveFile(kCU)), text);
  }
  EXPECT_EQ(reg::openKey(reg::Hive::LocalMachine, "SOFTWARE"), 0) << "the other hive is not affected";
}

// A hive of keys 512 levels deep reads; one level more is corrupt, and so is
// a file nested far deeper, without exhausting the stack.
TEST_F(TempEnvTest, HiveDepthIsBoundedAt512Levels) {
  // Builds a hive with a chain of keys named "k", one inside the other. The lone "]" closes the
  // innermost, empty list, and each "}]" then closes one key and the list that holds it. nested(1)
  // ends in "keys": [{"name": "k", "keys": []}]}}.
  const auto nested = [](size_t levels) {
    std::string text = "{\"format\": \"nr-registry\", \"version\": 1, \"root\": {\"name\": \"\", \"keys\": [";
    for (size_t i = 0; i < levels; ++i) text += "{\"name\": \"k\", \"keys\": [";
    text += "]";
    for (size_t i = 0; i < levels; ++i) text += "}]";
    return text + "}}";
  };
  std::string path;
  // The path to the deepest key: 512 times "k", with a backslash before each but the first.
  for (int i = 0; i < 512; ++i) path += i ? "\\k" : "k";
  env.writeFile("platform/registry/HKCU.json", nested(512));
  EXPECT_EQ(reg::openKey(kCU, path), 0);
  // A new key here would lie at level 513. It is refused when created, since a hive saved with it
  // could not be read again.
  EXPECT_EQ(reg::createKey(kCU, path + "\\more"), reg::kInvalidParameter);

  // 513 is the first depth past the limit, and 200000 is far enough to overflow the stack of a
  // parser that recurses without a bound.
  for (size_t levels : {size_t(513), size_t(200000)}) {
    SCOPED_TRACE(levels);
    const std::string text = nested(levels);
    env.writeFile("platform/registry/HKCU.json", text);
    EXPECT_EQ(reg::openKey(kCU, "k"), reg::kRegistryCorrupt);
    EXPECT_EQ(reg::createKey(kCU, "Software\\x"), reg::kRegistryCorrupt);
    EXPECT_EQ(nr::test::readFile(reg::hiveFile(kCU)), text);
  }
  // Plain JSON nesting below a key is no hive either.
  env.writeFile("platform/registry/HKCU.json",
                "{\"format\": \"nr-registry\", \"version\": 1, \"root\": {\"name\": \"\", \"keys\": " +
                    std::string(200000, '[') + std::string(200000, ']') + "}}");
  // The brackets hold no key objects at all, so a limit that counted only keys would not stop this
  // file.
  EXPECT_EQ(reg::openKey(kCU, "k"), reg::kRegistryCorrupt);
}

TEST_F(TempEnvTest, AnotherProcessSeesEveryWrite) {
  std::string out;
  // The key was not created before: the tool's set command makes it, unlike setValue in this
  // library.
  ASSERT_EQ(run("nr-reg", {"set", "HKCU", "Software\\Nerith\\T", "v", "REG_DWORD", "5"}), 0);
  ASSERT_EQ(run("nr-reg", {"query", "HKCU", "Software\\Nerith\\T", "v"}, &out), 0);
  EXPECT_EQ(out, "5\n");
  reg::Value v;
  // Both the key and the value name differ in case from what the other process wrote.
  ASSERT_EQ(reg::queryValue(kCU, "software\\nerith\\t", "V", v), 0);
  EXPECT_EQ(v.data, (std::vector<uint8_t>{5, 0, 0, 0}));

  // This process has the hive cached; each change of the other process shows.
  for (const char* value : {"6", "0x7"}) {
    ASSERT_EQ(run("nr-reg", {"set", "HKCU", "Software\\Nerith\\T", "v", "REG_DWORD", value}), 0);
    ASSERT_EQ(reg::queryValue(kCU, "Software\\Nerith\\T", "v", v), 0);
    // The tool takes decimal and 0x numbers. The first character tells the two cases apart: "6"
    // gives 6 and "0x7" gives 7.
    EXPECT_EQ(v.data[0], value[0] == '6' ? 6 : 7);
  }
  // Now the other direction: this process writes and the tool reads. The tool prints the text
  // without its NUL.
  ASSERT_EQ(reg::setValue(kCU, "Software\\Nerith\\T", "s", reg::kSz, "o\0k\0\0\0", 6), 0);
  ASSERT_EQ(run("nr-reg", {"query", "HKCU", "Software\\Nerith\\T", "s"}, &out), 0);
  EXPECT_EQ(out, "ok\n");
  ASSERT_EQ(run("nr-reg", {"delete-tree", "HKCU", "Software\\Nerith"}), 0);
  EXPECT_EQ(reg::openKey(kCU, "Software\\Nerith\\T"), reg::kNotFound);
  // The tool exits with 2 when the key is gone, which differs from the -1 that run returns when
  // the program did not run.
  EXPECT_EQ(run("nr-reg", {"query", "HKCU", "Software\\Nerith\\T", "s"}), 2);
}

TEST_F(TempEnvTest, TwoProcessesWritingAtOnceLoseNothing) {
  // Each process counts its own value up 1000 times while the other writes
  // the same hive; a lost update would put an older count back.
  const std::string key = "Software\\Nerith\\Race";
  // Must stay a constant below 65536, because the check at the end builds the expected bytes from
  // its low two bytes only.
  const int count = 1000;
  ASSERT_EQ(reg::createKey(kCU, key), 0);
  QProcess a, b;
  // Both are started before either is waited for. Waiting inside this loop would run them one
  // after the other and test nothing.
  for (auto [p, name] : {std::pair<QProcess*, const char*>{&a, "a"}, {&b, "b"}})
    p->start(QString::fromStdString(nr::test::binDir() + "/registry_writer"),
             {QString::fromStdString(key), name, QString::number(count)});
  ASSERT_TRUE(a.waitForFinished(60000) && b.waitForFinished(60000));
  EXPECT_EQ(a.exitCode(), 0) << a.readAllStandardError().toStdString();
  EXPECT_EQ(b.exitCode(), 0) << b.readAllStandardError().toStdString();
  for (const char* name : {"a", "b"}) {
    reg::Value v;
    ASSERT_EQ(reg::queryValue(kCU, key, name, v), 0) << name;
    // 1000 is 0x3E8, so the bytes are E8, 03, 0, 0. A smaller number means that the other process
    // wrote back an older copy of the hive.
    EXPECT_EQ(v.data, (std::vector<uint8_t>{count & 0xFF, count >> 8, 0, 0})) << name;
  }
}

// The temporary hive copies beside the hive file.
std::vector<std::string> temporaryCopies() {
  std::vector<std::string> out;
  const std::filesystem::path dir = std::filesystem::path(reg::hiveFile(kCU)).parent_path();
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // rfind with position 0 tests whether the name starts with the prefix, so the hive file itself
    // and other files in the directory are left out.
    if (name.rfind("HKCU.json.tmp.", 0) == 0) out.push_back(name);
  }
  return out;
}

TEST_F(TempEnvTest, WriterKilledBeforeItsRenameLeavesNoCopyBehind) {
  const std::string key = "Software\\Nerith\\Killed";
  ASSERT_EQ(reg::createKey(kCU, key), 0);
  ASSERT_EQ(setDword(key, "n", 7), 0);
  // A copy of a process that still runs is not touched.
  const std::string living = "HKCU.json.tmp." + std::to_string(::getppid()) + ".0";
  // The number after "tmp." is a process id, here that of this test's parent, which is still
  // running. Cleaning up must tell living owners from dead ones by it.
  env.writeFile("platform/registry/" + living, "{}");
  for (const char* step : {"temporary-written", "generation-moved"}) {
    QProcess writer;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Set only in the child's environment, so the writes this process makes later in the loop run
    // to their end.
    environment.insert("NR_REGISTRY_FAULT_AT", step);
    writer.setProcessEnvironment(environment);
    // A count of 1 asks for a single write, which would raise n from 7 to 8 if it completed.
    writer.start(QString::fromStdString(nr::test::binDir() + "/registry_writer"),
                 {QString::fromStdString(key), "n", "1"});
    ASSERT_TRUE(writer.waitForFinished(30000)) << step;
    // CrashExit means the writer was killed and did not exit by itself. A normal exit would mean
    // that the fault step was never reached.
    ASSERT_EQ(writer.exitStatus(), QProcess::CrashExit) << step;  // killed at the step
    EXPECT_EQ(temporaryCopies().size(), 2u) << step;              // its copy and the living one

    // The hive is still the old one; the next write removes the dead copy.
    reg::Value v;
    // Still 7: the writer died before its copy took the place of the hive file, so readers never
    // see an unfinished write.
    ASSERT_EQ(reg::queryValue(kCU, key, "n", v), 0) << step;
    EXPECT_EQ(v.data, (std::vector<uint8_t>{7, 0, 0, 0})) << step;
    ASSERT_EQ(setDword(key, "other", 1), 0) << step;
    // One ordinary write is enough to clear the dead writer's copy. The next round therefore
    // starts with only the living one and can again expect two.
    EXPECT_EQ(temporaryCopies(), std::vector<std::string>{living}) << step;
  }
}

}  // namespace
