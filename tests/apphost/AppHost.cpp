// apphost_host: a host program deriving ApplicationBase, for the tests.
// Tests copy it beside an "app.conf.dat" of their own and start it there.
//
//   --name=<n>         the singleton name handed to init (absent: empty)
//   --out=<file>       JSON written at the end: init results, context, folders
//   --messages=<file>  every onSingletonMessage text is appended as one line
//   --cycles=<n>       init and uninit n times (default 1)
//   --version-check    checkVersionChangeStatus after a successful init
//   --show-from=<cmd>  updateShowType with this command line after init
//   --serve            after the last successful init: write --ready, run the
//                      event loop until SIGTERM, then uninit
//   --abtest=<key>     registers an AB test under this key before init
//   --ready=<file>     written (with the pid) once serving
//   --on-box=<what>    after init, a remote-switch listener of the host's own
//                      that runs after the base ones: "mark" appends a line
//                      to --box-mark, "crash" faults
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QMetaObject>

#include <nlohmann/json.hpp>

#include "Base/ABTestManager.h"
#include "Base/ApplicationBase.h"
#include "Base/BoxConfigManager.h"
#include "Base/FilesystemManager.h"
#include "Common/CmdLineArgs.h"

namespace {

using nlohmann::json;

void appendLine(const std::string& file, const std::string& text) {
  if (file.empty()) return;
  const std::string line = text + "\n";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t rc = ::write(fd, line.data(), line.size());
  (void)rc;
  ::close(fd);
}

void writeFile(const std::string& file, const std::string& text) {
  if (file.empty()) return;
  const std::string tmp = file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::rename(tmp.c_str(), file.c_str());
}

// A real fault, not a report of the undefined-behaviour checker.
__attribute__((noinline, no_sanitize("undefined", "address"))) void storeToNull() {
  volatile int* volatile p = nullptr;
  *p = 1;
}

class TestHost : public Nerith::Base::ApplicationBase {
 public:
  TestHost(int argc, char** argv) : ApplicationBase(argc, argv) {}

  bool init(const std::string& name) override { return ApplicationBase::init(name); }
  void uninit() override { ApplicationBase::uninit(); }
  void onSingletonMessage(const std::string& message) override { appendLine(m_messages, message); }

  using ApplicationBase::checkVersionChangeStatus;
  using ApplicationBase::updateShowType;

  std::string m_messages;
};

}  // namespace

int main(int argc, char** argv) {
  // SIGTERM is taken by a waiting thread; every later thread inherits the mask.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  QCoreApplication app(argc, argv);
  TestHost host(argc, argv);
  const Nerith::Common::CmdLineArgs& args = Nerith::Common::CmdLineArgs::defaultArgs();
  host.m_messages = args.getOptionValue("messages");
  const std::string name = args.getOptionValue("name");
  const std::string cycleText = args.getOptionValue("cycles");
  const int cycles = cycleText.empty() ? 1 : std::atoi(cycleText.c_str());
  const bool serve = args.hasFlag("serve");

  const std::string abtest = args.getOptionValue("abtest");
  if (!abtest.empty()) {
    Nerith::Base::ABTestManager::ABTestParam param;
    param.app_id = "ab-app";
    param.key = "ab-key-SECRET";
    param.uid = "u1";
    param.scene_id = "scene";
    param.experiment_id = "exp";
    Nerith::Base::ABTestManager::getInstance().registerABTest(abtest, param);
  }

  json out = {{"pid", ::getpid()}, {"init", json::array()}};
  bool ok = false;
  for (int i = 0; i < cycles; ++i) {
    ok = host.init(name);
    out["init"].push_back(ok);
    if (!ok) break;
    if (args.hasFlag("version-check")) {
      host.checkVersionChangeStatus();
      out["versionChanged"].push_back(Nerith::Base::ApplicationBase::context()["clientVersionChanged"]);
    }
    if (i + 1 < cycles || !serve) host.uninit();
  }
  const std::string showFrom = args.getOptionValue("show-from");
  if (!showFrom.empty()) host.updateShowType(Nerith::Common::CmdLineArgs(showFrom));
  out["context"] = Nerith::Base::ApplicationBase::context();
  const auto& files = Nerith::Base::FilesystemManager::getInstance();
  out["logs"] = files.appLogsFolderPath().string();
  out["dump"] = files.appDumpFolderPath().string();
  out["data"] = files.dataStoreFolderPath().string();

  if (ok && serve) {
    const std::string onBox = args.getOptionValue("on-box");
    if (!onBox.empty()) {
      const std::string mark = args.getOptionValue("box-mark");
      Nerith::Base::BoxConfigManager::getInstance().registerListener(
          [onBox, mark](const Nerith::Base::BoxConfigManager::ConfigMap& values) {
            if (onBox == "crash") storeToNull();
            appendLine(mark, json(values).dump());
          });
    }
    std::thread waiter([&term] {
      int sig = 0;
      sigwait(&term, &sig);
      QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
    });
    writeFile(args.getOptionValue("ready"), out.dump());
    app.exec();
    waiter.join();
    host.uninit();
  }
  writeFile(args.getOptionValue("out"), out.dump());
  return 0;
}
