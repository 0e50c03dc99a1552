#include <gtest/gtest.h>

#include <QProcess>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "nrtest/HttpTestServer.h"
#include "nrtest/TempEnv.h"

using nr::test::HttpRoute;
using nr::test::HttpTestServer;
namespace fs = std::filesystem;

// A host that exits while a refresh waits for the service: the library's
// exit handler aborts the request and joins its workers before the statics
// they read are destroyed, and the host is not called back.
TEST(FpExit, ExitDuringARefreshJoinsTheWorkers) {
  nr::test::TempEnv env;
  HttpTestServer server{HttpTestServer::Options{true, 0}};
  HttpRoute hang;
  hang.hang = true;
  server.route("GET", "/device-fp/api/getAttrList", hang);
  ASSERT_TRUE(server.start());

  const std::string app = env.makeDir("app");
  env.writeFile("service.pem", server.certificatePem());
  env.writeFile("app/NerithDeviceFpSDK.endpoints.json",
                nlohmann::json{{"hosts", {{"0", server.baseUrl()}}}, {"caFile", "../service.pem"}}.dump());
  fs::copy_file(nr::test::binDir() + "/libNerithDeviceFpSDK.so", app + "/libNerithDeviceFpSDK.so");

  QProcess probe;
  probe.start(QString::fromStdString(nr::test::binDir() + "/devicefp_exit_probe"),
              {QString::fromStdString(app + "/libNerithDeviceFpSDK.so")});
  ASSERT_TRUE(probe.waitForStarted(60000));
  ASSERT_TRUE(server.waitForRequests(1, 60000));  // the worker is inside the request
  probe.write("exit\n");
  probe.closeWriteChannel();
  ASSERT_TRUE(probe.waitForFinished(60000));
  const std::string out = probe.readAllStandardOutput().toStdString();
  EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
  EXPECT_EQ(out, "refreshing\njoined\n");
  server.stop();
}
