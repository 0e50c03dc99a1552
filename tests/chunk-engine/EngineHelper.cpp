// Runs one chunk task of package pkg1, branch main, depots game and en-us:
//   chunk_engine_helper SERVER INSTALL_DIR LIMIT_BYTES [download|repair|pre [PARALLEL]]
// LIMIT_BYTES above 0 caps the size of written files, as a full disk would
// stop them. Kills come from NR_LATTIX_FAULT_AT, a failing write from
// NR_LATTIX_WRITE_FAULT=<moment>:<errno>. Prints "<status> <code>",
// and on standard error "maxrss <KiB>", the most memory the process held.
#include "lattix/Engine.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) return 2;
  const unsigned long long limit = std::strtoull(argv[3], nullptr, 10);
  if (limit > 0) {
    std::signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail with EFBIG
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = limit;
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
  }
  if (const char* wf = std::getenv("NR_LATTIX_WRITE_FAULT")) {
    std::string writeMoment = wf;
    const auto colon = writeMoment.find(':');
    if (colon == std::string::npos) return 2;
    const int err = std::atoi(writeMoment.c_str() + colon + 1);
    writeMoment.resize(colon);
    lattix::setWriteFault(writeMoment.c_str(), err);
  }
  const std::string action = argc > 4 ? argv[4] : "download";
  lattix::Config cfg;
  cfg.server = argv[1];
  cfg.retries = 1;
  if (argc > 5) cfg.parallel = std::atoi(argv[5]);
  lattix::Request req;
  req.action = action == "repair" ? lattix::Repair : lattix::Download;
  req.pre_download = action == "pre";
  req.package_id = "pkg1";
  req.branch = "main";
  req.password = "pw";
  req.install_dir = argv[2];
  req.staging_dir = std::string(argv[2]) + "/staging";
  req.chunk_dir = std::string(argv[2]) + "/chunk";
  req.matching_fields = {"game", "en-us"};
  lattix::CancelToken cancel;
  const lattix::Result r = lattix::run(cfg, req, cancel, nullptr);
  std::printf("%s %d\n", r.status.c_str(), r.error_code);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::fprintf(stderr, "maxrss %ld\n", usage.ru_maxrss);
  return 0;
}
