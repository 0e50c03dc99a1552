#pragma once
// Copies of the helper game under names no other process of the machine
// has, installed below the test's own platform root, and started as our
// own children. Ending them always goes through the taskkill stand-in,
// which ends nothing outside the platform root.
#include <QProcess>
#include <QString>

#include <memory>
#include <string>

namespace launch_test {

// A unique image name: "<stem>-<our pid>-<n>.exe".
std::string uniqueImageName(const std::string& stem);

// Copies the helper game to folder + "/" + name (folders made, executable)
// and returns the path.
std::string installGame(const std::string& folder, const std::string& name);

// Starts the program as our child with `args`; waits until it runs.
std::unique_ptr<QProcess> startGame(const std::string& program, const QStringList& args = {});

// Ends every process of that image name through the taskkill stand-in and
// waits for it; true when none is left.
bool endGames(const QString& imageName);

}  // namespace launch_test
