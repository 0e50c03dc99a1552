// Runs one chunk download under a file-size limit, as a full disk would stop
// it: chunk_engine_helper SERVER INSTALL_DIR LIMIT_BYTES. Prints "<status> <code>".
#include "lattix/Engine.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail with EFBIG
  rlimit lim{};
  lim.rlim_cur = lim.rlim_max = std::strtoull(argv[3], nullptr, 10);
  if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
  lattix::Config cfg;
  cfg.server = argv[1];
  lattix::Request req;
  req.action = lattix::Download;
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
  return 0;
}
