#include <gtest/gtest.h>

#include <QDir>
#include <QFileDevice>
#include <QNetworkReply>

#include <sys/resource.h>

#include <csignal>
#include <optional>
#include <string>

#include "Common/HttpClient.h"
#include "nrtest/EventLoop.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/TempEnv.h"

using Nerith::Common::HttpClient;
using nr::test::HttpRoute;

namespace {

class DownloadFileTest : public nr::test::TempEnvTest {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()); }

  // Downloads into target and waits for the one call of onDone.
  std::optional<int> download(HttpClient& client, const std::string& path, const std::string& target,
                              int timeoutMs = HttpClient::kDefaultTimeOutMS) {
    std::optional<int> code;
    int calls = 0;
    client.downloadFile(
        server.baseUrl() + path, target,
        [&](int c) {
          ++calls;
          code = c;
        },
        timeoutMs);
    EXPECT_TRUE(nr::test::waitUntil([&] { return calls > 0; }, 30000));  // a hang guard only
    nr::test::spinFor(50);
    EXPECT_EQ(calls, 1);
    return code;
  }

  // Names in the folder of the test's files: the target and nothing else.
  QStringList filesIn(const std::string& dir) const {
    return QDir(QString::fromStdString(dir)).entryList(QDir::Files | QDir::Hidden);
  }

  nr::test::HttpTestServer server;
};

TEST_F(DownloadFileTest, WholeBodyReplacesTheFile) {
  std::string body(300000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  server.route("GET", "/pkg", HttpRoute::text(body));
  // Neither the base URL nor the default headers take part.
  HttpClient client("http://127.0.0.1:1/elsewhere");
  client.addHeader("X-Id", "a");
  const std::string target = env.writeFile("out/pkg.bin", "old content");

  EXPECT_EQ(download(client, "/pkg", target), 0);
  EXPECT_EQ(nr::test::readFile(target), body);
  EXPECT_EQ(filesIn(env.path("out")), QStringList{"pkg.bin"});
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_FALSE(server.requests()[0].hasHeader("X-Id"));
}

TEST_F(DownloadFileTest, MissingFolderFailsBeforeTheCallReturns) {
  HttpClient client;
  std::optional<int> code;
  client.downloadFile(server.baseUrl() + "/pkg", env.path("no/such/dir/pkg.bin"), [&](int c) { code = c; });
  EXPECT_EQ(code, static_cast<int>(QFileDevice::OpenError));
  nr::test::spinFor(50);
  EXPECT_EQ(server.requestCount(), 0u);
}

// A failed transfer reports its error and leaves the target as it was:
// no error page, no partial body, no temporary file.
TEST_F(DownloadFileTest, FailedTransferLeavesTheTargetUntouched) {
  server.route("GET", "/missing", HttpRoute::text("error page", 404));
  HttpRoute dropped = HttpRoute::text(std::string(100000, 'x'));
  dropped.dropAfter = 1000;
  server.route("GET", "/dropped", dropped);
  HttpRoute stalled = HttpRoute::text("abcdef");
  stalled.trickleMs = 3600 * 1000;  // one byte, then silent until the server stops
  server.route("GET", "/stalled", stalled);

  struct Case {
    std::string path;
    int timeoutMs;
    std::optional<int> code;  // none: any failure
  } cases[] = {
      {"/missing", HttpClient::kDefaultTimeOutMS, static_cast<int>(QNetworkReply::ContentNotFoundError)},
      {"/dropped", HttpClient::kDefaultTimeOutMS, std::nullopt},
      {"/stalled", 300, static_cast<int>(QNetworkReply::OperationCanceledError)},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string dir = env.makeDir("out" + c.path);
    const std::string kept = env.writeFile("out" + c.path + "/kept.bin", "previous");
    auto code = download(client, c.path, kept, c.timeoutMs);
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    if (c.code) {
      EXPECT_EQ(*code, *c.code);
    }
    EXPECT_EQ(nr::test::readFile(kept), "previous");

    const std::string fresh = dir + "/fresh.bin";
    code = download(client, c.path, fresh, c.timeoutMs);
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    EXPECT_EQ(filesIn(dir), QStringList{"kept.bin"});
  }
}

// The body being written is a named file beside the target, counted by
// whoever looks at the folder, and gone once the download failed.
TEST_F(DownloadFileTest, BodyInTransferIsANamedPartFileRemovedOnFailure) {
  HttpRoute stalled = HttpRoute::text("abcdef");
  stalled.trickleMs = 3600 * 1000;  // silent after the header until the server stops
  server.route("GET", "/stalled", stalled);
  HttpClient client;
  const std::string dir = env.makeDir("out");
  std::optional<int> code;
  client.downloadFile(server.baseUrl() + "/stalled", dir + "/pkg.bin", [&](int c) { code = c; }, 300);
  EXPECT_EQ(filesIn(dir), QStringList{QString("pkg.bin") + HttpClient::kPartSuffix});
  ASSERT_TRUE(nr::test::waitUntil([&] { return code.has_value(); }, 30000));  // a hang guard only
  EXPECT_EQ(*code, static_cast<int>(QNetworkReply::OperationCanceledError));
  EXPECT_TRUE(filesIn(dir).isEmpty()) << filesIn(dir).join(",").toStdString();
}

// Writes beyond the file-size limit fail (EFBIG), as on a full disk.
TEST_F(DownloadFileTest, WriteFailureIsReportedAsFailure) {
  server.route("GET", "/big", HttpRoute::text(std::string(1 << 20, 'b')));
  HttpClient client;
  const std::string dir = env.makeDir("out");

  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto code = download(client, "/big", dir + "/big.bin");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_TRUE(filesIn(dir).isEmpty()) << filesIn(dir).join(",").toStdString();
}

}  // namespace
