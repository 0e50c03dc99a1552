/*
 * Gives a test its own copy of the helper game under a fresh name, runs it as a child and ends it
 * again by that name.
 */
#include "GameProcess.h"

#include "NRQComm/ProcessOperator.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

namespace launch_test {

namespace fs = std::filesystem;

// The pid separates test processes running side by side, the counter calls within one: "Game" in
// process 4711 gives "Game-4711-1.exe", then "Game-4711-2.exe".
std::string uniqueImageName(const std::string& stem) {
  static std::atomic<int> n{0};
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n) + ".exe";
}

std::string installGame(const std::string& folder, const std::string& name) {
  fs::create_directories(folder);
  const std::string path = folder + "/" + name;
  // Without overwrite_existing a second install to the same path would throw.
  fs::copy_file(nr::test::binDir() + "/launch_game_helper", path, fs::copy_options::overwrite_existing);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

std::unique_ptr<QProcess> startGame(const std::string& program, const QStringList& args) {
  auto p = std::make_unique<QProcess>();
  p->start(QString::fromStdString(program), args);
  // A failed start is only recorded, so the caller still gets a non-null QProcess; destroying it
  // kills a game still running.
  EXPECT_TRUE(p->waitForStarted(10000)) << program;
  return p;
}

bool endGames(const QString& imageName) { return ProcessOperator::killProcess(imageName) == 0; }

}  // namespace launch_test
