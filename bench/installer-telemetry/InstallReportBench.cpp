// Time to build one install action record on the GUI thread: with a fresh
// device snapshot (as every report does) and with the device facts cached.
#include "DataCenter.h"
#include "Reporter.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

#include "nrbench/ListOnly.h"

namespace {

// Built once and shared, so the cost of filling this map stays out of both record timings.
const QMap<QString, QString> kFields = {{QStringLiteral("button"), QStringLiteral("install")},
                                        {QStringLiteral("page"), QStringLiteral("before")},
                                        {QStringLiteral("retry_times"), QStringLiteral("0")}};

void BM_ActionRecord(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(Reporter::BuildActionRecord(ReportDefine::QLT_SELF_INSTALL_CLICK, kFields));
}
BENCHMARK(BM_ActionRecord)->Unit(benchmark::kMicrosecond);

void BM_ActionRecordDeviceCached(benchmark::State& state) {
  // Taken once before the timed loop, so an iteration pays for building the record but not for the
  // snapshot. The record builder gets a pointer to it, so it has to outlive the loop.
  const QJsonObject device = Reporter::DeviceInfo();
  for (auto _ : state)
    benchmark::DoNotOptimize(Reporter::BuildActionRecord(ReportDefine::QLT_SELF_INSTALL_CLICK, kFields, &device));
}
BENCHMARK(BM_ActionRecordDeviceCached)->Unit(benchmark::kMicrosecond);

void BM_DeviceInfo(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Reporter::DeviceInfo());
}
BENCHMARK(BM_DeviceInfo)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Answered before the temporary directory, the environment and the Qt application exist, since
  // listing the cases needs none of them.
  if (nrbench::listOnly(argc, argv)) return nrbench::listCases(argc, argv);
  QTemporaryDir root;
  // Both variables must be set before QGuiApplication is constructed: Qt picks its platform plugin
  // there, and "offscreen" lets the run do without a display. The last argument 1 replaces a value
  // inherited from the shell.
  setenv("NR_PLATFORM_ROOT", QDir(root.path()).filePath(QStringLiteral("platform")).toLocal8Bit().constData(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);
  // The registry helpers log every path they build; keep the table readable.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& msg) {
    // Everything above debug level goes to stderr, which keeps it out of the table on stdout.
    if (type != QtDebugMsg) std::fprintf(stderr, "%s\n", qPrintable(msg));
  });
  DataCenter* center = DataCenter::instance();
  center->config.CompanyName = QStringLiteral("Nerith");
  center->config.ProductName = QStringLiteral("QLT");
  center->config.EnvValue = QStringLiteral("production");
  center->installPath = root.path();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
