#include "nrtest/OwnProcess.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace nr::test {
namespace {
constexpr const char* kChildVariable = "NR_TEST_OWN_PROCESS";
}

bool inOwnProcess() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  const char* child = std::getenv(kChildVariable);
  if ((child && name == child) || ::testing::GTEST_FLAG(filter) == name) return true;

  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(kChildVariable, QString::fromStdString(name));
  process.setProcessEnvironment(environment);
  process.setProcessChannelMode(QProcess::MergedChannels);
  // By its real path: code under test finds its folder from the program's name.
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  process.start(QString::fromStdString(program), {QString::fromStdString("--gtest_filter=" + name)});
  const bool finished = process.waitForFinished(100000);
  const QByteArray output = process.readAll();
  // A fatal failure, so the body is not run here as well once the child failed.
  [&] {
    ASSERT_TRUE(finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        << "the test in a process of its own failed:\n"
        << output.toStdString();
  }();
  return false;
}

}  // namespace nr::test
