#pragma once
// Turns each game's AB-test result into its download mode: the first test
// result holding "downloadMode" names the mode the game's DataCenter takes.
// A game's mode is taken once, when the data service first prepares the
// game; later changes come through the adaptor's change callback, which the
// service registers when it is made. UI thread only.
#include <QObject>

#include <string>
#include <unordered_map>

#include "LauncherExport.h"

namespace Nerith::Launcher {

class NR_LAUNCHER_EXPORT ABTestService : public QObject {
 public:
  static ABTestService& instance();

  // No work: makes sure the service (and its callback) exists.
  void initialize();
  // Removes the adaptor's change callback: later changes reach nobody.
  void uninitialize();

  // Takes the game's mode unless one is taken already. Nothing for "".
  void LoadAbTestInfo(const std::string& gameSlug);
  // Reads the game's combined result; `downloadMode` becomes the mode found
  // ("" when the result holds none) and goes to the game's DataCenter.
  void ParseAbTestInfo(const std::string& gameSlug, std::string& downloadMode);
  // The adaptor's change callback: every game with an entry parses again.
  void onABResultChanged(std::string gameSlug);

  // The taken modes (gameSlug -> mode, "" for none yet).
  const std::unordered_map<std::string, std::string>& downloadModeTable() const { return downloadModes; }

 private:
  ABTestService();
  ~ABTestService() override;

  std::unordered_map<std::string, std::string> downloadModes;
};

}  // namespace Nerith::Launcher
