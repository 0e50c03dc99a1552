/*
 * Points the process-wide DataCenter at a local HTTP server for the length of one test. SetUp
 * starts the server, copies the current settings aside and then writes known ones; TearDown stops
 * the server and writes the copies back. A test has to make its own changes to the settings in its
 * body, after SetUp has filled them in.
 */
#pragma once
// A loopback report service and a fresh machine state for telemetry tests.
#include "DataCenter.h"
#include "nrtest/Gate.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <condition_variable>
#include <mutex>

namespace telemetry_test {

using Gate = nr::test::Gate;

class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    DataCenter* center = DataCenter::instance();
    // The copy must be taken before the first change below, or TearDown would write test values
    // back.
    saved = center->config;
    center->config.ReportUrl = QString::fromStdString(server.baseUrl() + "/report");
    center->config.Region = QStringLiteral("os");
    center->config.EnvValue = QStringLiteral("production");
    center->config.LauncherVersion = QStringLiteral("1.4.2");
    center->config.InstallerSingleId = QStringLiteral("nr-setup-single");
    center->config.CompanyName = QStringLiteral("Nerith");
    center->config.ProductName = QStringLiteral("QLT");
    center->installPath = QString::fromStdString(env.makeDir("install"));
    // A configuration the installer accepts: something to install.
    savedRead = center->HasConfig();
    // Size first, data position second: TearDown reads the pair in this order.
    savedArchive = {center->archiveSize, center->compressDatapos};
    center->config.InstallAppendPath = QStringLiteral("Nerith");
    center->config.LauncherExeName = QStringLiteral("launcher.exe");
    center->SetConfigRead(true);
    center->archiveSize = 1024;
    center->compressDatapos = 64;
  }
  void TearDown() override {
    server.stop();
    DataCenter* center = DataCenter::instance();
    center->config = saved;
    center->installPath.clear();
    center->SetConfigRead(savedRead);
    center->archiveSize = savedArchive.first;
    center->compressDatapos = savedArchive.second;
  }
  // A body that is not JSON, or whose top level is an object, gives an empty array, so a size
  // check catches both.
  static QJsonArray bodyArray(const nr::test::HttpRequestRecord& r) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).array();
  }

  nr::test::TempEnv env;
  nr::test::HttpTestServer server;
  InstallerConfig saved;
  bool savedRead = false;
  std::pair<qint64, qint64> savedArchive;
};

}  // namespace telemetry_test
