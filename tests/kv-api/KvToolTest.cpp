// nr-kvtool from the shell: typed values, key lists and exit statuses.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <cerrno>
#include <cstring>
#include <string>

#include "nrtest/TempEnv.h"

namespace {

// Runs the tool as a separate process for each command, so a command sees only what earlier ones
// left in the files under "root".
class KvTool : public nr::test::TempEnvTest {
 protected:
  // Output and error text of one run; `code` gets the exit status.
  std::string run(const QStringList& args, int& code, const QStringList& extraEnv = {}) {
    QProcess tool;
    if (!extraEnv.isEmpty()) {
      // The environment set on a QProcess replaces the inherited one, so the extra variables are
      // added to a copy of the current one.
      QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
      // Splits at the first '=': "NR_KV_FAIL_GROW=1" gives that name and "1", and a value
      // containing '=' stays whole.
      for (const QString& kv : extraEnv) e.insert(kv.section('=', 0, 0), kv.section('=', 1));
      tool.setProcessEnvironment(e);
    }
    tool.start(QString::fromStdString(nr::test::binDir() + "/nr-kvtool"),
               QStringList{"--root", QString::fromStdString(env.path("root"))} + args);
    EXPECT_TRUE(tool.waitForFinished(60000));
    // After a crash the exit code means nothing; -1 matches no status expected in these tests.
    code = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    // Both streams are joined, so comparing with "" proves that a command printed neither output
    // nor errors.
    return tool.readAllStandardOutput().toStdString() + tool.readAllStandardError().toStdString();
  }
};

// Input and output forms may differ: hexadecimal 0x10 is printed as 16, and the colon in 00:ff is
// dropped.
TEST_F(KvTool, TypedValuesRoundTripAndKeysListSorted) {
  int code = -1;
  const struct {
    const char* type;
    const char* in;
    const char* out;
  } cases[] = {{"bool", "1", "true"},
               {"int32", "-2147483648", "-2147483648"},
               {"uint64", "0x10", "16"},
               {"double", "2.5", "2.5"},
               {"bytes", "00:ff", "00ff"},
               {"string", "two words", "two words"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(run({"set", "s.dat", QString("k-") + c.type, c.type, c.in}, code), "");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(run({"get", "s.dat", QString("k-") + c.type, c.type}, code), std::string(c.out) + "\n");
    EXPECT_EQ(code, 0);
  }
  EXPECT_EQ(run({"list", "s.dat"}, code), "k-bool\nk-bytes\nk-double\nk-int32\nk-string\nk-uint64\n");
  EXPECT_EQ(run({"remove", "s.dat", "k-bool"}, code), "");
  EXPECT_EQ(code, 0);
}

// A write that meets a full disk fails with the reason in words.
TEST_F(KvTool, AFullDiskIsNamedInWords) {
  int code = -1;
  EXPECT_EQ(run({"set", "s.dat", "small", "string", "x"}, code), "");
  ASSERT_EQ(code, 0);
  // 100 << 10 is 102400 characters, so the store has to grow, which the variable makes fail for
  // this one run.
  const std::string out =
      run({"set", "s.dat", "big", "string", QString(100 << 10, 'v')}, code, {"NR_KV_FAIL_GROW=1"});
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find(std::strerror(ENOSPC)), std::string::npos) << out;
  // The failed write must leave earlier values readable.
  EXPECT_EQ(run({"get", "s.dat", "small", "string"}, code), "x\n");
}

// 2 stands for an absent key, 64 for unusable arguments and 1 for an operation that failed.
// 4294967296 is 2^32, too large for an int32, and 'g' is no hex digit.
TEST_F(KvTool, ExitStatusTellsMissingKeysFromBadInput) {
  int code = -1;
  const struct {
    QStringList args;
    int status;
  } cases[] = {
      {{"get", "s.dat", "absent", "int32"}, 2},
      {{"remove", "s.dat", "absent"}, 2},
      {{"set", "s.dat", "k", "int32", "4294967296"}, 64},
      {{"set", "s.dat", "k", "bytes", "0g"}, 64},
      {{"set", "s.dat", "k", "colour", "red"}, 64},
      {{"get", "s.dat", "k"}, 64},
      {{"restore", "s.dat", QString::fromStdString(env.path("nowhere"))}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    run(c.args, code);
    EXPECT_EQ(code, c.status);
  }
  // Nothing was written by the refused calls.
  EXPECT_EQ(run({"list", "s.dat"}, code), "");
}

}  // namespace
