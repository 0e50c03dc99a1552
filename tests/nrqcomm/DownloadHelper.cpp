// Downloads one file with DownloadController under a file-size limit, as a
// full disk would stop it: nrqcomm_download_helper URL FOLDER MD5 LIMIT_BYTES
// [SIZE] (the file's size as a task gives it; not given: unknown).
// Prints "finish" (exit 0) or "error <code> <text>" (exit 3).
#include "NRQComm/DownloadController.h"

#include <QCoreApplication>

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) return 2;
  std::signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail with EFBIG
  rlimit lim{};
  lim.rlim_cur = lim.rlim_max = std::strtoull(argv[4], nullptr, 10);
  if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
  QCoreApplication app(argc, argv);
  DownloadController c(nullptr, "helper");
  DownloadTaskModel t;
  t.Init(argv[1], argv[2], argv[3], QString(), argc == 6 ? std::strtoll(argv[5], nullptr, 10) : 0);
  QObject::connect(&c, &DownloadController::finish, [](int) {
    std::printf("finish\n");
    std::fflush(stdout);
    QCoreApplication::exit(0);
  });
  QObject::connect(&c, &DownloadController::error, [](const TaskInfo& info) {
    std::printf("error %d %s\n", info.GetErrorCode(), info.GetErrorString().toUtf8().constData());
    std::fflush(stdout);
    QCoreApplication::exit(3);
  });
  c.StartDownloadTask(c.SetTask({t}, 1), QString());
  return app.exec();
}
