// The custom install dialog's folder check on every keystroke, with 500
// uninstall sub-keys in the registry: p50 / p95 per keystroke, and the check
// alone without the temporary-folder step.
#include "CustomInstallBox.h"
#include "DataCenter.h"
#include "InstallPathCheck.h"
#include "InstallerRegistry.h"
#include "RegistrySettings.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "nrbench/ListOnly.h"

namespace {

QString folder;

// Sorts the caller's vector in place, so the order of the samples is lost. With no samples it adds
// no counters.
void report(benchmark::State& state, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  // With 400 samples these are the sorted entries 200 and 380.
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

// One keystroke: the text changes by one character and the dialog checks it.
void BM_KeystrokeCheck(benchmark::State& state) {
  CustomInstallBox box(nullptr, "change", "free", "GB", "MB", "title", "short", "auto", "continue", "temp", "select",
                       "invalid", "installed", "folder");
  // Found by object name, so it must match the name the dialog gives its edit; findChild returns
  // null when nothing matches.
  auto* edit = box.findChild<QLineEdit*>(QStringLiteral("lineEdit"));
  std::vector<double> ms;
  int i = 0;
  for (auto _ : state) {
    // The last digit runs from 0 to 9 and round again, so the text differs from the one before.
    // QLineEdit sends textChanged only on a real change; a repeated text would time nothing.
    const QString text = folder + QStringLiteral("/Games") + QString::number(i++ % 10);
    const auto start = std::chrono::steady_clock::now();
    // The clock sees what runs inside setText, that is, slots called directly. Work left to the
    // event loop would not be counted.
    edit->setText(text);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    ms.push_back(took.count());
    // SetIterationTime takes seconds, while the samples are kept in milliseconds.
    state.SetIterationTime(took.count() / 1000.0);
  }
  report(state, ms);
}
BENCHMARK(BM_KeystrokeCheck)->UseManualTime()->Iterations(400)->Unit(benchmark::kMillisecond);

void checkOnly(benchmark::State& state, bool withTemp) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Asks for the same 100 MiB that main sets as needSpace, so both ways of timing the check use
    // the same figure. DoNotOptimize keeps the otherwise unused result alive.
    benchmark::DoNotOptimize(InstallPathCheck::Run(folder + QStringLiteral("/Games"), QStringLiteral("Nerith Launcher"),
                                                   104857600, withTemp));
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    ms.push_back(took.count());
    state.SetIterationTime(took.count() / 1000.0);
  }
  report(state, ms);
}

void BM_CheckWithTempFolder(benchmark::State& state) { checkOnly(state, true); }
BENCHMARK(BM_CheckWithTempFolder)->UseManualTime()->Iterations(400)->Unit(benchmark::kMillisecond);

void BM_CheckWithoutTempFolder(benchmark::State& state) { checkOnly(state, false); }
BENCHMARK(BM_CheckWithoutTempFolder)->UseManualTime()->Iterations(400)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (nrbench::listOnly(argc, argv)) return nrbench::listCases(argc, argv);
  QTemporaryDir root;
  folder = root.path();
  const QByteArray platform = QDir(root.path()).filePath(QStringLiteral("platform")).toLocal8Bit();
  setenv("NR_PLATFORM_ROOT", platform.constData(), 1);
  const QByteArray tmp = QDir(root.path()).filePath(QStringLiteral("tmp")).toLocal8Bit();
  // TMPDIR has to name an existing folder before temporary files can be made in it.
  QDir().mkpath(QString::fromLocal8Bit(tmp));
  setenv("TMPDIR", tmp.constData(), 1);
  // Must be set before QApplication is built, which picks its platform plugin then; offscreen lets
  // the dialog work without a display.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  // Debug messages are dropped and the others go to stderr, which keeps them out of the results on
  // stdout.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& msg) {
    if (type != QtDebugMsg) std::fprintf(stderr, "%s\n", qPrintable(msg));
  });
  DataCenter* center = DataCenter::instance();
  // The same name is used as a value name in the uninstall keys below.
  center->config.ProductName = QStringLiteral("Quaylight");
  center->config.InstallAppendPath = QStringLiteral("Nerith Launcher");
  center->needSpace = 104857600;
  // 500 uninstall entries of other programs, one of them an earlier
  // generation elsewhere, so every key is read.
  const QString base = QString::fromLatin1(InstallerRegistry::kUninstallRoot);
  for (int i = 0; i < 500; ++i) {
    // The number is padded to three digits, as in "Program 007", which gives 500 distinct keys.
    RegistrySettings key(QStringLiteral("%1\\Program %2").arg(base).arg(i, 3, 10, QLatin1Char('0')));
    key.setValue(QStringLiteral("DisplayName"), QStringLiteral("Program %1").arg(i));
    // Key 250 alone gets "V2"; the other 499 get "V10".
    key.setValue(QStringLiteral("Quaylight"), i == 250 ? QStringLiteral("V2") : QStringLiteral("V10"));
    key.setValue(QStringLiteral("InstallPath"), QStringLiteral("/opt/program%1").arg(i));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
