// A packages reply of about 5 MB parsed into GameDownloadModel, beside a
// plain QJsonDocument::fromJson of the same bytes (bytes/s of reply text).
#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QJsonDocument>

#include "Model/GameDownloadModel.h"

namespace {

// Builds one large JSON reply as text and times two parsers on it. Package makes the innermost
// object, Set groups twelve of them under one version, and Reply repeats whole games, each with a
// major set and six patch sets, until the text is large enough. Both benchmarks take the same
// bytes through TheReply.
QByteArray Package(int game, int set, int n) {
  return QByteArray("{\"url\":\"https://cdn.example.com/games/g") + QByteArray::number(game) + "/set" +
         QByteArray::number(set) + "/pkg_" + QByteArray::number(n) + ".zip\",\"md5\":\"0123456789abcdef0123456789abcdef\"," +
         "\"size\":\"" + QByteArray::number(1000000000LL + n) + "\",\"decompressed_size\":\"" +
         QByteArray::number(3000000000LL + n) + "\",\"path\":\"\",\"pkg_manifest\":\"\"}";
}

QByteArray Set(int game, int set, const char* version) {
  QByteArray s = QByteArray("{\"version\":\"") + version + "\",\"game_pkgs\":[";
  for (int i = 0; i < 8; ++i) s += (i ? "," : "") + Package(game, set, i);
  s += "],\"audio_pkgs\":[";
  const char* const languages[] = {"zh-cn", "en-us", "ja-jp", "ko-kr"};
  for (int i = 0; i < 4; ++i) {
    QByteArray p = Package(game, set, 100 + i);
    // Cuts the closing brace off the finished package so that the language field can be appended
    // before a new brace closes it.
    p.chop(1);
    s += (i ? "," : "") + p + ",\"language\":\"" + languages[i] + "\"}";
  }
  return s + "],\"res_list_url\":\"https://cdn.example.com/res\"}";
}

QByteArray Reply() {
  QByteArray entries;
  // The length is checked only between games, so the reply ends on a whole entry, at 5242880 bytes
  // or somewhat more. One entry holds 7 sets of 12, thus 84 packages.
  for (int game = 0; entries.size() < 5 * 1024 * 1024; ++game) {
    QByteArray patches;
    for (int p = 0; p < 6; ++p) patches += (p ? "," : "") + Set(game, p + 1, "1.0.0");
    entries += (game ? "," : "") + QByteArray("{\"game\":{\"id\":\"id") + QByteArray::number(game) +
               "\",\"slug\":\"g" + QByteArray::number(game) + "\"},\"main\":{\"major\":" + Set(game, 0, "2.0.0") +
               ",\"patches\":[" + patches + "]},\"pre_download\":null}";
  }
  return "{\"retcode\":0,\"message\":\"OK\",\"data\":{\"game_packages\":[" + entries + "]}}";
}

// Built on the first call and then kept. The benchmarks call this before their loops, so building
// the text is not timed.
const QByteArray& TheReply() {
  static const QByteArray reply = Reply();
  return reply;
}

void BM_GameDownloadModel(benchmark::State& state) {
  const QByteArray& reply = TheReply();
  for (auto _ : state) {
    // A new model for each parse, so its construction and destruction count in the time as well.
    GameDownloadModel model;
    model.InitDataByJson(reply);
    benchmark::DoNotOptimize(model.valid);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * reply.size());
}
BENCHMARK(BM_GameDownloadModel)->Unit(benchmark::kMillisecond);

void BM_QJsonDocumentFromJson(benchmark::State& state) {
  const QByteArray& reply = TheReply();
  for (auto _ : state) {
    QJsonDocument doc = QJsonDocument::fromJson(reply);
    benchmark::DoNotOptimize(doc.isObject());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * reply.size());
}
BENCHMARK(BM_QJsonDocumentFromJson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
