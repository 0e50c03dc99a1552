// DownloadController beside curl over loopback, in paired rounds (the
// controller and curl in turn, the first of the two alternating, then
// md5sum of curl's files): one large file, many 1 MiB files and many 4 KiB
// files. The controller runs in a child process of this program, as curl
// does, so that each one's wall time, CPU time and peak memory are its own;
// the server runs here. Dirty pages are synced before each timed run, so
// that neither pays for the other's writes. Prints each round and the
// min / median / max of the ratios.
//
// A file is checked as its bytes arrive, so the controller can end no
// sooner than the later of the transfer and one MD5 pass over the file:
// the ratio to the slower of curl and md5sum shows how near it comes.
//
// The anchor is what a user gets from one curl command with all the URLs,
// made durable as the controller makes its files (their bytes and names on
// disk before it finishes):
//   curl -s -f -K <config> && sync -f <folder>
//                              (config: a `url = ...` and `output = ...`
//                               line pair per file)
// one file after the other over one kept-alive connection, as the
// controller fetches the files of a group. Goals: the many small files
// within 1.5x of it, the 1 MiB ones within 1.3x.
//
// The files go to $NR_BENCH_DIR (the disk a game would go to), else a
// temporary folder, and are removed at the end.
//
// --baseline=PATH names another build of this program (of an earlier
// revision, say): its controller runs in the same rounds next to this
// one's (the two taking turns at going first) and is set beside the same
// curl run, so that a change is measured under the load of its anchor.
//
//   nrqcomm_download_pair_bench [--rounds=5] [--large-mib=1024]
//       [--medium-files=300] [--medium-kib=1024] [--small-files=5000]
//       [--baseline=PATH]
#include "NRQComm/DownloadController.h"
#include "nrtest/HttpTestServer.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>
#include "nrbench/ListOnly.h"
#include "nrbench/Rounds.h"

namespace {

struct File {
  QString name;
  QString md5;
  qint64 size;
};

struct Run {
  double wall = 0, cpu = 0;
  long maxRssKiB = 0;
};

File makeFile(const QString& dir, const QString& name, qint64 bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<char> block(size_t(std::min<qint64>(bytes, 1 << 20)));
  QCryptographicHash h(QCryptographicHash::Md5);
  std::ofstream out((dir + "/" + name).toStdString(), std::ios::binary);
  for (qint64 done = 0; done < bytes; done += qint64(block.size())) {
    for (auto& c : block) c = static_cast<char>(rng());
    const auto n = std::streamsize(std::min<qint64>(bytes - done, qint64(block.size())));
    out.write(block.data(), n);
    h.addData(block.data(), int(n));
  }
  return {name, QString::fromLatin1(h.result().toHex()), bytes};
}

// Runs argv as a child; its wall time, CPU time and peak memory.
Run runChild(const std::vector<std::string>& args, bool quiet = true) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (quiet) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage u{};
  ::wait4(pid, &status, 0, &u);
  Run r;
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.cpu = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
  r.maxRssKiB = u.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0].c_str());
    std::exit(1);
  }
  return r;
}

// Child mode: downloads the list ("url md5 size" lines) into a folder.
int fetch(const QString& list, const QString& out) {
  QFile f(list);
  if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return 2;
  QVector<DownloadTaskModel> tasks;
  QTextStream in(&f);
  QString line;
  while (in.readLineInto(&line)) {
    const QStringList parts = line.split(' ');
    if (parts.size() != 3) continue;
    DownloadTaskModel t;
    t.Init(parts[0], out, parts[1], QString(), parts[2].toLongLong());
    tasks.push_back(t);
  }
  DownloadController c(nullptr, "bench");
  QEventLoop loop;
  bool ok = false;
  QObject::connect(&c, &DownloadController::finish, [&](int) {
    ok = true;
    loop.quit();
  });
  QObject::connect(&c, &DownloadController::error, [&](const TaskInfo& i) {
    std::fprintf(stderr, "download error: %s\n", qPrintable(i.GetErrorString()));
    loop.quit();
  });
  c.StartDownloadTask(c.SetTask(tasks, 1), QString());
  loop.exec();
  return ok ? 0 : 1;
}

void spread(const char* what, const std::vector<double>& v) {
  std::printf("  %s: %s\n", what, nrbench::minMedianMax(v).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (nrbench::listOnly(argc, argv)) return nrbench::listSets({"large", "medium", "small"});
  if (argc == 4 && std::strcmp(argv[1], "--fetch") == 0) {
    QCoreApplication app(argc, argv);
    return fetch(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
  }
  QCoreApplication app(argc, argv);
  const int rounds = int(std::max(1LL, nrbench::intOption(argc, argv, "rounds", 5)));
  std::string baseline;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--baseline=", 11) == 0) baseline = argv[i] + 11;
  const char* benchDir = std::getenv("NR_BENCH_DIR");
  QTemporaryDir dir(benchDir && *benchDir ? QString::fromLocal8Bit(benchDir) + "/nrqcomm-bench-XXXXXX"
                                          : QDir::tempPath() + "/nrqcomm-bench-XXXXXX");
  if (!dir.isValid()) return 1;
  nr::test::HttpTestServer server;
  if (!server.start()) return 1;
  struct Set {
    const char* name;
    long long files;
    qint64 size;
  };
  const std::vector<Set> sets = {{"large", 1, qint64(nrbench::intOption(argc, argv, "large-mib", 1024)) << 20},
                                 {"medium", nrbench::intOption(argc, argv, "medium-files", 300),
                                  qint64(nrbench::intOption(argc, argv, "medium-kib", 1024)) << 10},
                                 {"small", nrbench::intOption(argc, argv, "small-files", 5000), 4096}};
  const std::string self = QCoreApplication::applicationFilePath().toStdString();
  for (const Set& set : sets) {
    if (set.files <= 0 || set.size <= 0) continue;
    const QString srv = dir.filePath(QString("srv-") + set.name);
    QDir().mkpath(srv);
    server.serveFolder(std::string("/") + set.name + "/", srv.toStdString());
    const QString list = dir.filePath(QString(set.name) + ".list");
    const QString curlConfig = dir.filePath(QString(set.name) + ".curl");
    const QString outCurl = dir.filePath("out-curl");
    {
      QFile l(list), k(curlConfig);
      if (!l.open(QIODevice::WriteOnly) || !k.open(QIODevice::WriteOnly)) return 1;
      for (long long i = 0; i < set.files; ++i) {
        const File f = makeFile(srv, QString("f%1.bin").arg(i), set.size, unsigned(1000 + i));
        const QString url = QString::fromStdString(server.baseUrl()) + "/" + set.name + "/" + f.name;
        l.write((url + " " + f.md5 + " " + QString::number(f.size) + "\n").toUtf8());
        k.write(("url = \"" + url + "\"\noutput = \"" + outCurl + "/" + f.name + "\"\n").toUtf8());
      }
    }
    std::vector<std::string> sums = {"/usr/bin/md5sum"};
    for (long long i = 0; i < set.files; ++i) sums.push_back((outCurl + QString("/f%1.bin").arg(i)).toStdString());
    std::vector<double> wall, floorWall, cpu, memory, baseWall, baseCpu;
    for (int r = 0; r < rounds; ++r) {
      const QString outController = dir.filePath("out-controller");
      server.clearRequests();  // the children are forked from here: keep it small
      auto runController = [&](const std::string& program) {
        QDir(outController).removeRecursively();
        ::sync();
        return runChild({program, "--fetch", list.toStdString(), outController.toStdString()}, false);
      };
      auto runCurl = [&] {
        QDir(outCurl).removeRecursively();
        QDir().mkpath(outCurl);
        ::sync();
        Run fetched = runChild({"/usr/bin/curl", "-s", "-f", "-K", curlConfig.toStdString()});
        const Run synced = runChild({"/usr/bin/sync", "-f", outCurl.toStdString()});
        fetched.wall += synced.wall;
        fetched.cpu += synced.cpu;
        return fetched;
      };
      Run controller, curl, base;
      if (r % 2 == 0) {
        controller = runController(self);
        if (!baseline.empty()) base = runController(baseline);
        curl = runCurl();
      } else {
        curl = runCurl();
        if (!baseline.empty()) base = runController(baseline);
        controller = runController(self);
      }
      const Run md5 = runChild(sums);
      wall.push_back(controller.wall / curl.wall);
      floorWall.push_back(controller.wall / std::max(curl.wall, md5.wall));
      cpu.push_back(controller.cpu / (curl.cpu + md5.cpu));
      memory.push_back(double(controller.maxRssKiB) / 1024.0);
      std::printf(
          "%s round %d: controller %.2f s, CPU %.2f s, peak %.0f MiB; curl + sync -f %.2f s, CPU %.2f s, peak %.0f MiB; "
          "md5sum %.2f s, CPU %.2f s\n",
          set.name, r + 1, controller.wall, controller.cpu, controller.maxRssKiB / 1024.0, curl.wall, curl.cpu,
          curl.maxRssKiB / 1024.0, md5.wall, md5.cpu);
      if (!baseline.empty()) {
        baseWall.push_back(base.wall / curl.wall);
        baseCpu.push_back(base.cpu / (curl.cpu + md5.cpu));
        std::printf("%s round %d: baseline %.2f s, CPU %.2f s, peak %.0f MiB\n", set.name, r + 1, base.wall, base.cpu,
                    base.maxRssKiB / 1024.0);
      }
      std::fflush(stdout);
    }
    std::printf("%s: %lld files of %lld bytes\n", set.name, set.files, static_cast<long long>(set.size));
    spread("wall ratio controller / (curl + sync -f)", wall);
    spread("wall ratio controller / slower of curl and md5sum", floorWall);
    spread("CPU ratio controller / (curl + md5sum)", cpu);
    spread("controller peak MiB", memory);
    if (!baseline.empty()) {
      spread("wall ratio baseline / (curl + sync -f)", baseWall);
      spread("CPU ratio baseline / (curl + md5sum)", baseCpu);
    }
    std::fflush(stdout);
    QDir(srv).removeRecursively();
  }
  server.stop();
  return 0;
}
