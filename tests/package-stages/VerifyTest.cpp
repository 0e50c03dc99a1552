// The file check stage and its pool worker: pkg_manifest lines, damaged and
// missing files, plug-in files, the ends of a check, stop and the ratio.
#include <QCryptographicHash>
#include <QFile>
#include <QSignalSpy>

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Files/CheckPkgManifestWorker.h"
#include "Files/GameNames.h"
#include "Files/ListedFiles.h"
#include "nrplatform/RootedFolder.h"

#include "JobCodes.h"
#include "Manager/InstallServiceVerify.h"
#include "Setup/EarlyDigests.h"
#include "Setup/JobStage.h"
#include "Setup/PackageStage.h"
#include "StageFixture.h"
#include "nrtest/Cores.h"
#include "nrtest/EventLoop.h"

namespace {

using nlohmann::json;

// The "check file" lines logged while it lives, into `lines`.
class CheckFileLines {
 public:
  // A Qt message handler is a plain function pointer, so the lambda can capture nothing and
  // reaches the list through a static. That allows one live object at a time, and the list must
  // outlive it. The static is set before the handler is installed, so no early line is lost.
  explicit CheckFileLines(QStringList* lines) {
    s_lines = lines;
    previous_ = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& m) {
      // Everything else logged meanwhile is swallowed, not passed on to the previous handler.
      if (type == QtInfoMsg && s_lines && m.startsWith("check file")) s_lines->append(m);
    });
  }
  ~CheckFileLines() {
    // The handler goes back first; a message still arriving in the old one then finds either the
    // list or null, which it tests for.
    qInstallMessageHandler(previous_);
    s_lines = nullptr;
  }

 private:
  static inline QStringList* s_lines = nullptr;
  QtMessageHandler previous_;
};

// The hex is lower case; tests that need to show case is ignored turn it to upper case themselves.
QString Md5(const std::string& text) {
  return QString::fromLatin1(QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Md5).toHex());
}

// Opens the byte counters and the percentage of the stage, so that a test can compare them after
// the run without going through progress signals.
class Probe : public InstallServiceVerify {
 public:
  using InstallServiceVerify::InstallServiceVerify;
  qint64 Processed() const { return processedBytes; }
  qint64 Total() const { return totalBytes; }
  double Percent() const { return percent; }
};

class Verify : public stages::StageTest {
 protected:
  // The base must run first, because it fetches the data center that is then told the game's
  // folder.
  void SetUp() override {
    StageTest::SetUp();
    root = QString::fromStdString(env.makeDir("game"));
    dc->SetInstallPath(root);
  }
  // Paths are relative to the game folder, the same folder that root names.
  std::string file(const std::string& rel, const std::string& content) {
    return env.writeFile("game/" + rel, content);
  }
  // The size given here is the package's own weight in the progress total, independent of the file
  // sizes in its list. The fixed version turns up again in the repair records.
  static DownloadFileModel Package(int kind, const QString& id, const QString& manifest, qint64 size) {
    DownloadFileModel p;
    p.valid = true;
    p.kind = kind;
    p.type = id;
    p.pkgManifest = manifest;
    p.size = size;
    p.url = "http://h/" + id + ".zip";
    p.version = "2.0.0";
    return p;
  }
  // The paths a check found to repair, sorted.
  static QStringList RepairPaths(Probe& check) {
    QStringList paths;
    for (const RepairFileInfo& f : check.GetRepairFileInfos()) paths.append(f.filePath);
    paths.sort();
    return paths;
  }
  // Runs one stage over the packages; the result is (status, code).
  std::pair<int, QString> Run(Probe& stage, const QList<DownloadFileModel>& pkgs, bool stopAtOnce = false,
                              std::shared_ptr<JobStage> job = nullptr) {
    InstallServiceParams p;
    p.jobStage = std::move(job);
    p.packages.gameSlug = "g1";
    p.packages.SetPkgList(pkgs);
    p.installPath = root;
    p.stageKind = InstallService::RepairPreprocess;
    // The spy has to exist before Start, since a stage with nothing to check may finish at once.
    QSignalSpy spy(&stage, &InstallService::finish);
    stage.Init(p);
    stage.Start();
    // Stop comes before the event loop has run again, so the cancellation does not depend on how
    // fast the files are hashed.
    if (stopAtOnce) stage.Stop();
    EXPECT_TRUE(nr::test::waitUntil([&] { return spy.count() >= 1; }, 60000));
    // Waiting a little longer lets a wrong second finish show up before the count is compared.
    nr::test::spinFor(20);
    EXPECT_EQ(spy.count(), 1);
    // EXPECT does not end the function, so a timeout gets here with an empty spy. The -1 equals no
    // status a test expects, which makes the caller's comparison fail instead of indexing nothing.
    if (spy.isEmpty()) return {-1, QString()};
    return {spy[0][0].value<InstallService::Status>(), spy[0][1].toString()};
  }

  QString root;
};

TEST_F(Verify, ManifestLines) {
  struct Case {
    const char* line;
    bool ok;
    const char* path;
    const char* md5;
    qint64 size;
  };
  // Mixed case on purpose: ParseLine hands the MD5 back as written, and lowering it is left to
  // those who compare.
  const std::string sum = "0123456789abcdef0123456789ABCDEF";
  // The escaped backslash becomes a slash, and the size is above the 32-bit range, so it must be
  // carried in 64 bits throughout.
  const std::string j1 = R"({"remoteName":"sub\\b.bin","md5":")" + sum + R"(","fileSize":5000000000,"x":1})";
  // In the older form the 32 hex digits follow the name directly and a "|" must come after them.
  // The 123 behind it is not taken as a size, which stays 0.
  const std::string legacy = "data/c.bin" + sum + "|123|x";
  // Blanks before the name and between name and MD5 are no part of the path.
  const std::string legacySpaced = "  d.bin " + sum + "||";
  // The refused lines lack a usable MD5 or the "|", are empty, or carry a path that leaves the
  // root: one climbing with "..", with either slash, or one starting at "/".
  const Case cases[] = {
      {j1.c_str(), true, "/r/sub/b.bin", sum.c_str(), 5000000000LL},
      {legacy.c_str(), true, "/r/data/c.bin", sum.c_str(), 0},
      {legacySpaced.c_str(), true, "/r/d.bin", sum.c_str(), 0},
      {"data/c.bin0123456789abcdef0123456789abcdef", false, "", "", 0},  // no "|"
      {R"({"remoteName":"e.bin","md5":""})", false, "", "", 0},
      {R"({"remoteName":"e.bin"})", false, "", "", 0},
      {R"({"remoteName":"../e.bin","md5":"0123456789abcdef0123456789abcdef"})", false, "", "", 0},
      {R"({"remoteName":"/etc/e.bin","md5":"0123456789abcdef0123456789abcdef"})", false, "", "", 0},
      {"..\\e.bin0123456789abcdef0123456789abcdef|1", false, "", "", 0},
      {"", false, "", "", 0},
  };
  for (const Case& c : cases) {
    QString path, md5;
    // Starting from -1 shows that an accepted line without a size really writes 0.
    qint64 size = -1;
    EXPECT_EQ(CheckPkgManifestWorker::ParseLine("/r", QString::fromStdString(c.line), &path, &md5, &size), c.ok)
        << c.line;
    // What a refused line leaves in the outputs is not specified here.
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(md5, c.md5);
    EXPECT_EQ(size, c.size);
  }
}

// JSON lines in the usual shape and around it read as a JSON reader reads
// them: blanks, key order, numbers, texts with escapes, other keys.
TEST_F(Verify, ManifestJsonLinesAroundTheUsualShape) {
  struct Case {
    std::string line;
    bool ok;
    QString path;
    qint64 size;
  };
  const std::string s = "0123456789abcdef0123456789abcdef";
  const std::string md5 = R"("md5":")" + s + R"(")";
  // Sizes are lenient where JSON is not: the text "77" gives 77 and 1e3 gives 1000, while 12.5
  // gives 0 and -4 passes unchanged. Text after the closing brace or a leading zero as in 012
  // breaks the JSON, so the whole line is refused. A remoteName nested in another key must not
  // replace the outer one.
  const std::vector<Case> cases = {
      {R"({"remoteName":"a/b.bin",)" + md5 + R"(,"fileSize":12})", true, "/r/a/b.bin", 12},
      {" {\t\"fileSize\" : 0 ,\r\n " + md5 + R"( , "remoteName" : "a b/c.bin" } )", true, "/r/a b/c.bin", 0},
      {R"({"remoteName":"x.bin",)" + md5 + R"(,"fileSize":999999999999999})", true, "/r/x.bin", 999999999999999LL},
      {R"({"remoteName":"x.bin",)" + md5 + R"(,"fileSize":5000000000000001})", true, "/r/x.bin", 5000000000000001LL},
      {R"({"remoteName":"x.bin",)" + md5 + R"(,"fileSize":"77"})", true, "/r/x.bin", 77},
      {R"({"remoteName":"x.bin",)" + md5 + R"(,"fileSize":1e3})", true, "/r/x.bin", 1000},
      {R"({"remoteName":"x.bin",)" + md5 + R"(,"fileSize":12.5})", true, "/r/x.bin", 0},
      {R"({"remoteName":"x.bin",)" + md5 + R"(,"fileSize":-4})", true, "/r/x.bin", -4},
      {R"({"remoteName":"x.bin",)" + md5 + "}", true, "/r/x.bin", 0},
      {R"({"remoteName":"a\u002fb.bin",)" + md5 + "}", true, "/r/a/b.bin", 0},
      {R"({"remoteName":"donn\u00e9es/\u00e4.bin",)" + md5 + "}", true, QString::fromUtf8("/r/donn\xc3\xa9" "es/\xc3\xa4.bin"), 0},
      {"{\"remoteName\":\"donn\xc3\xa9" "es.bin\"," + md5 + "}", true, QString::fromUtf8("/r/donn\xc3\xa9" "es.bin"), 0},
      {R"({"remoteName":5,)" + md5 + "}", true, "/r/5", 0},
      {"{" + md5 + R"(,"remoteName":"x.bin","fileSize":3,"extra":[1,{"remoteName":"y"}]})", true, "/r/x.bin", 3},
      {R"({"remoteName":"x.bin",)" + md5 + "} x", false, "", 0},
      {R"({"remoteName":"x.bin",)" + md5 + R"(,"fileSize":012})", false, "", 0},
      {R"({"remoteName":"../x.bin",)" + md5 + "}", false, "", 0},
      {R"({"remoteName":"x.bin","md5":""})", false, "", 0},
  };
  for (const Case& c : cases) {
    QString path, sum;
    qint64 size = -1;
    EXPECT_EQ(CheckPkgManifestWorker::ParseLine("/r", QString::fromStdString(c.line), &path, &sum, &size), c.ok)
        << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path) << c.line;
    EXPECT_EQ(sum, QString::fromStdString(s)) << c.line;
    EXPECT_EQ(size, c.size) << c.line;
  }
}

// The switch's rules read a list's names and MD5s as the check's line
// parser reads each line, whichever way the line is read.
TEST_F(Verify, ListedNamesAndMd5sAreTheLineParsersOwn) {
  const std::string s = "0123456789abcdef0123456789ABCDEF";
  const std::string md5 = R"("md5":")" + s + R"(")";
  // Mixes plain lines with ones a quick reader could take differently: "." parts, doubled slashes,
  // escapes, a trailing "\r", an MD5 with a non-hex letter, the older form, and names that one or
  // the other side turns down.
  const std::vector<std::string> lines = {
      R"({"remoteName":"a/b.bin",)" + md5 + R"(,"fileSize":12})",
      R"({"remoteName":"plain.bin",)" + md5 + "}\r",
      " {\t\"fileSize\" : 0 , " + md5 + R"( , "remoteName" : "a b/c.bin" } )",
      R"({"remoteName":"./d/./e.bin",)" + md5 + "}",
      R"({"remoteName":"f\\g.bin",)" + md5 + "}",
      R"({"remoteName":"h//i.bin",)" + md5 + "}",
      R"({"remoteName":"a\u002fj.bin",)" + md5 + "}",
      "{\"remoteName\":\"donn\xc3\xa9" "es.bin\"," + md5 + "}",
      R"({"remoteName":"k.bin","md5":"0123456789ABCDEF0123456789abcdeX"})",
      "data/l.bin" + s + "|123|x",
      R"({"remoteName":"../x.bin",)" + md5 + "}",
      R"({"remoteName":"/x.bin",)" + md5 + "}",
      R"({"remoteName":"x.bin","md5":""})",
      R"({"remoteName":"con.bin",)" + md5 + "}",
      "",
  };
  std::string text;
  std::map<std::string, std::string> expected;
  for (const std::string& line : lines) {
    text += line + "\n";
    QString path, sum;
    // Refused lines expect nothing. Trimming takes off the "\r" that the list file keeps at the
    // end of one line, and the size output may be null.
    if (!CheckPkgManifestWorker::ParseLine("/r", QString::fromStdString(line).trimmed(), &path, &sum, nullptr)) continue;
    // The first three characters are the "/r/" put in front by the parser. LayerName may answer
    // with an empty name, and such a line is then expected to be absent from the list too.
    const QString name = Nerith::Launcher::GameFiles::LayerName(path.mid(3));
    if (!name.isEmpty()) expected[name.toStdString()] = sum.toLower().toStdString();
  }
  file("pkg_manifest", text);
  const nr::platform::RootedFolder folder = nr::platform::RootedFolder::open(root.toStdString());
  EXPECT_EQ(Nerith::Launcher::GameFiles::ListedMd5s(folder, "pkg_manifest"), expected);
  QStringList names;
  for (const auto& [name, sum] : expected) names << QString::fromStdString(name);
  QStringList listed = Nerith::Launcher::GameFiles::ListedFiles(folder, "pkg_manifest");
  listed.sort();
  names.sort();
  EXPECT_EQ(listed, names);
  // Without a floor, two readers that both refused everything would agree and pass.
  EXPECT_GE(expected.size(), 8u);
  // This line ends in "\r" and states its MD5 in mixed case; the list's reader gives it in lower
  // case.
  EXPECT_EQ(expected.at("plain.bin"), "0123456789abcdef0123456789abcdef");
  // "./d/./e.bin" loses its "." parts, so it is stored under the name that other rules would look
  // for.
  EXPECT_EQ(expected.count("d/e.bin"), 1u);
}

TEST_F(Verify, DamagedAndMissingFilesBecomeRecords) {
  file("a.bin", "alpha");
  file("sub/b.bin", "beta");
  file("c.bin", "gamma");
  file("plug/a.dll", "dll");
  file("voice/v1.pck", "v1");
  // Four paths come out of this list: a.bin, sub/b.bin, c.bin and plug/a.dll. The upper-case MD5
  // of a.bin must still match, the second line for sub/b.bin replaces the first, and the three
  // unusable lines are skipped without failing the check.
  const std::string manifest =
      R"({"remoteName":"a.bin","md5":")" + Md5("alpha").toUpper().toStdString() + R"(","fileSize":5})" "\n" +
      R"({"remoteName":"sub\\b.bin","md5":")" + Md5("other").toStdString() + R"(","fileSize":1})" "\n" +
      R"({"remoteName":"sub\\b.bin","md5":")" + Md5("beta").toStdString() + R"(","fileSize":5000000000})" "\n" +
      "c.bin" + Md5("gamma").toStdString() + "|5\n" + "a line without fields\n" +
      R"({"remoteName":"x.bin","md5":""})" "\n" +
      R"({"remoteName":"../game/a.bin","md5":"0123456789abcdef0123456789abcdef"})" "\n" +
      R"({"remoteName":"plug/a.dll","md5":")" + Md5("dll").toStdString() + "\"}\n";
  file("pkg_manifest", manifest);
  file("Audio_English-US_pkg_manifest", R"({"remoteName":"sub/b.bin","md5":")" + Md5("beta").toStdString() +
                                            R"(","fileSize":5000000000})" "\n" + R"({"remoteName":"voice/v1.pck","md5":")" +
                                            Md5("v1").toStdString() + "\"}\n");
  // The validation is JSON kept as text inside the plug-in's JSON, so it is escaped once more when
  // the whole is dumped.
  const std::string validation = R"([{"path":"plug/a.dll","md5":")" + Md5("dll").toStdString() + R"("}])";
  json plugins = json::array({{{"plugin_id", "plugA"},
                               {"release_id", "r1"},
                               {"version", "1.0"},
                               {"plugin_pkg", {{"url", "http://h/plugA.zip"}, {"validation", validation}}}}});
  dc->UpdatePluginData(QByteArray::fromStdString(plugins.dump()));
  // The model is taken from the data center rather than built by hand, so its file list comes from
  // the parsed validation text.
  DownloadFileModel plugin = dc->GetPluginData().GetPluginMap().value("plugA");
  plugin.size = 10;
  plugin.fileIndex = 2;

  // Two files damaged, one missing; the plug-in's file is damaged too.
  file("sub/b.bin", "BETA");
  // The files are changed only after the lists have been written, so the lists still state the
  // MD5s of the sound contents.
  QFile::remove(root + "/c.bin");
  file("plug/a.dll", "DLL");

  Probe stage(nullptr, "g1");
  const auto result = Run(stage, {Package(1, "game", "pkg_manifest", 100),
                                  Package(2, "en-us", "Audio_English-US_pkg_manifest", 50), plugin});
  EXPECT_EQ(result.first, InstallService::failed);
  EXPECT_EQ(result.second, "2007-0-0");

  const QList<RepairFileInfo> records = stage.GetRepairFileInfos();
  // Five list entries are bad but three files are: sub/b.bin is in the game's and the voice list
  // and stands once, under the game; plug/a.dll is in the game's list and the plug-in's and stands
  // once, under the plug-in.
  ASSERT_EQ(records.size(), 3);
  EXPECT_EQ(records[0].filePath, root + "/c.bin");
  EXPECT_EQ(records[0].md5, Md5("gamma"));
  EXPECT_EQ(records[0].size, 0);  // the older form gives no size
  EXPECT_EQ(records[1].filePath, root + "/sub/b.bin");
  EXPECT_EQ(records[1].size, 5000000000LL);
  EXPECT_EQ(records[1].type, "game");
  EXPECT_EQ(records[1].kind, 1);
  EXPECT_EQ(records[1].version, "2.0.0");
  EXPECT_EQ(records[1].errorCode, 2007);
  EXPECT_EQ(records[2].filePath, root + "/plug/a.dll");
  EXPECT_EQ(records[2].type, "plugA");
  EXPECT_EQ(records[2].releaseId, "r1");
  EXPECT_EQ(records[2].kind, 4);
  EXPECT_EQ(records[2].fileIndex, 2);
  EXPECT_EQ(records[2].size, 0);
  EXPECT_TRUE(stage.IsRepairRatioHigh());  // 3 of 7 checked

  // The total is the sum of the package sizes, 100 + 50 + 10; the 5000000000 stated for a single
  // file has no part in it. Failed files count as processed, so the end is still 100 percent.
  EXPECT_EQ(stage.Total(), 160);
  EXPECT_EQ(stage.Processed(), 160);
  EXPECT_DOUBLE_EQ(stage.Percent(), 100.0);

  const auto starts = events("qlt_game_decomp_check_start");
  const auto finishes = events("qlt_game_decomp_check_finish");
  ASSERT_EQ(starts.size(), 3u);
  ASSERT_EQ(finishes.size(), 3u);
  EXPECT_EQ(starts[2]["file_type"], "plug");
  // Each package reports for itself. The voice package fails too, because its list names the
  // damaged sub/b.bin, although the record for that file belongs to the game.
  for (const json& f : finishes) {
    EXPECT_EQ(f["result"], "fail");
    EXPECT_EQ(f["fail_code"], "2007-0-0");
  }
}

// Many files hashed on several threads: the error map, the log lines and
// the error text come in path order, as from one pass, and the last
// progress counts every file.
TEST_F(Verify, WorkerTakesPoolResultsInPathOrder) {
  std::string manifest;
  QStringList bad;
  QStringList expectedLog;
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    // Counting from 1000 keeps every name at four digits, so text order equals number order and
    // the expected lists can be built in one pass.
    const std::string rel = "many/f" + std::to_string(1000 + i) + ".bin";
    // Lengths stay below 5000 and vary with i; the first file is empty, so hashing no bytes is
    // covered as well.
    const std::string content(size_t(i * 37 % 5000), char('a' + i % 26));
    const QString full = root + "/" + QString::fromStdString(rel);
    QString want = Md5(content);
    // Missing wins over damaged: 47 leaves 3 when divided by 11 and 5 when divided by 7, and is
    // expected once, as missing.
    if (i % 11 == 3) {
      bad << full;  // missing
      expectedLog << "check file missing :" + full + " pkg_manifest md5:" + want;
    } else {
      file(rel, content);
      if (i % 7 == 5) {
        const QString stated = Md5(content + "x");
        bad << full;
        // The log names the stated MD5 first and the one computed from the file second, so the
        // line is built before want takes the stated value for the list.
        expectedLog << "check file md5 error :" + full + " pkg_manifest md5:" + stated + " file md5:" + want;
        want = stated;
      }
    }
    manifest += R"({"remoteName":")" + rel + R"(","md5":")" + want.toStdString() + R"("})" "\n";
  }
  file("many_manifest", manifest);

  QStringList log;
  // Held by pointer so that capturing can end right after the run, before any assertion logs
  // something of its own.
  auto lines = std::make_unique<CheckFileLines>(&log);
  CheckPkgManifestWorker worker;
  QSignalSpy starts(&worker, &CheckPkgManifestWorker::checkMd5Start);
  QSignalSpy progress(&worker, &CheckPkgManifestWorker::checkMd5Progress);
  QSignalSpy errors(&worker, &CheckPkgManifestWorker::checkError);
  QSignalSpy finished(&worker, &CheckPkgManifestWorker::checkFinished);
  worker.SetCheckInfo(root, "many_manifest", {});
  // Run is called directly and returns when the check is over, so the spies need no event loop
  // here.
  worker.Run();
  lines.reset();

  ASSERT_EQ(starts.size(), 1);
  EXPECT_EQ(starts[0][0].toLongLong(), kFiles);
  ASSERT_FALSE(progress.isEmpty());
  // Progress may join several files in one signal, so fewer signals than files is fine; what
  // counts is that the number rises strictly and ends at the total.
  EXPECT_LE(progress.size(), kFiles);
  qlonglong last = 0;
  for (const auto& args : progress) {
    EXPECT_GT(args[0].toLongLong(), last);
    last = args[0].toLongLong();
    EXPECT_EQ(args[1].toLongLong(), kFiles);
  }
  EXPECT_EQ(last, kFiles);
  // A check ends with either checkFinished or checkError, not both.
  EXPECT_TRUE(finished.isEmpty());
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(errors[0][0].toInt(), 2007);
  EXPECT_EQ(errors[0][1].toString(), "[" + bad.join(",") + "]");
  // The keys come sorted from the map and bad was filled in ascending order, so the lists compare
  // directly.
  EXPECT_EQ(worker.GetErrorFiles().keys(), bad);
  EXPECT_EQ(log, expectedLog);
}

// Lines in no order, a path listed twice: the later line is the one checked
// and its size the one kept; the errors come in path order.
TEST_F(Verify, ALaterLineForAPathReplacesTheEarlierOne) {
  file("b/two.bin", "two");
  file("a/one.bin", "one");
  file("c/three.bin", "three");
  // Both directions are covered: two.bin goes from a wrong MD5 to the right one and must pass,
  // three.bin goes from right to wrong and must fail. Five lines make three files.
  const std::string manifest =
      R"({"remoteName":"c/three.bin","md5":")" + Md5("three").toStdString() + R"(","fileSize":5})" "\n" +
      R"({"remoteName":"b/two.bin","md5":")" + Md5("wrong").toStdString() + R"(","fileSize":1})" "\n" +
      R"({"remoteName":"a/one.bin","md5":")" + Md5("one").toStdString() + R"(","fileSize":3})" "\n" +
      R"({"remoteName":"b/two.bin","md5":")" + Md5("two").toStdString() + R"(","fileSize":3})" "\n" +
      R"({"remoteName":"c/three.bin","md5":")" + Md5("other").toStdString() + R"(","fileSize":9})" "\n";
  file("dup_manifest", manifest);
  CheckPkgManifestWorker worker;
  QSignalSpy starts(&worker, &CheckPkgManifestWorker::checkMd5Start);
  QSignalSpy errors(&worker, &CheckPkgManifestWorker::checkError);
  worker.SetCheckInfo(root, "dup_manifest", {});
  worker.Run();
  ASSERT_EQ(starts.size(), 1);
  EXPECT_EQ(starts[0][0].toLongLong(), 3);
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(errors[0][1].toString(), "[" + root + "/c/three.bin]");
  // The map holds the MD5 the list states, not the one the file has.
  EXPECT_EQ(worker.GetErrorFiles(), (QMap<QString, QString>{{root + "/c/three.bin", Md5("other")}}));
  // Sizes are kept for files that passed as well, and from the later line: 3 rather than 1.
  EXPECT_EQ(worker.GetFileSize(root + "/b/two.bin"), 3);
  EXPECT_EQ(worker.GetFileSize(root + "/c/three.bin"), 9);
}

// A list naming a part Windows reads as another file, or two names of one
// file there, is refused whole: nothing is checked, the check fails with
// 2013 naming the line. Lines of the usual shape, older and escaped ones.
TEST_F(Verify, AListWithANameWindowsReadsOtherwiseIsRefusedWhole) {
  file("readme.txt", "text");
  const std::string m = Md5("text").toStdString();
  // The name goes into the JSON unescaped, so a caller who wants a backslash must write it doubled
  // for JSON and again for C++.
  auto line = [&](const std::string& name) { return R"({"remoteName":")" + name + R"(","md5":")" + m + "\"}\n"; };
  // Each pair is a list and a text its error must contain. The names cover devices with and
  // without extension, streams, a final dot or blank, short names with "~1", parts that differ
  // only in case, in the file or in a folder above it, and one part of 256 units, one above the
  // limit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {line("readme.txt") + line("nul"), "nul"},
      {line("readme.txt") + line("data/aux.txt"), "data/aux.txt"},
      {line("readme.txt") + "com1.log" + m + "|1\n", "com1.log"},
      {line("readme.txt") + line("readme.txt:Zone.Identifier"), "readme.txt:Zone.Identifier"},
      {line("readme.txt") + line("data/level1.pak::$DATA"), "data/level1.pak::$DATA"},
      {line("readme.txt") + line("readme.txt."), "readme.txt."},
      {line("readme.txt") + line("data/level2.pak "), "data/level2.pak "},
      {line("readme.txt") + line("data/TEXTUR~1/atlas.pak"), "data/TEXTUR~1/atlas.pak"},
      {line("readme.txt") + line("README.TXT"), "README.TXT"},
      {line("data/level1.pak") + line("data\\\\Level1.pak"), "Level1.pak"},
      {line("data/maps/a.map") + line("data/Maps/b.map"), "data/Maps/b.map"},
      {line("\xc3\xbf" "e.txt") + line("\xc5\xb8" "E.txt"), "\xc5\xb8" "E.txt"},  // ÿ and Ÿ
      {line("readme.txt") + line("data/" + std::string(256, 'n')), "longer than 255 UTF-16 units"},
  };
  int n = 0;
  for (const auto& [list, named] : cases) {
    SCOPED_TRACE(named);
    const std::string name = "names" + std::to_string(n++);
    file(name, list);
    CheckPkgManifestWorker worker;
    QSignalSpy starts(&worker, &CheckPkgManifestWorker::checkMd5Start);
    QSignalSpy errors(&worker, &CheckPkgManifestWorker::checkError);
    worker.SetCheckInfo(root, QString::fromStdString(name), {});
    worker.Run();
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0][0].toInt(), JobCode::kListName);
    EXPECT_NE(errors[0][1].toString().indexOf(QString::fromStdString(named)), -1) << errors[0][1].toString().toStdString();
    // The start signal still comes, with a count of 0, so a listener sees a start before the error
    // even when nothing is hashed.
    ASSERT_EQ(starts.size(), 1);
    EXPECT_EQ(starts[0][0].toLongLong(), 0);
    EXPECT_TRUE(worker.GetErrorFiles().isEmpty());
  }
  // A plug-in's file map is judged alike.
  CheckPkgManifestWorker worker;
  QSignalSpy errors(&worker, &CheckPkgManifestWorker::checkError);
  // With a supplied map the list is not needed; no file called "unused" exists. The two files
  // differ, but their folders Plug and plug would be one folder on Windows.
  worker.SetCheckInfo(root, "unused", {{root + "/Plug/a.dll", Md5("a")}, {root + "/plug/b.dll", Md5("b")}});
  worker.Run();
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(errors[0][0].toInt(), JobCode::kListName);
  // Names NTFS keeps apart are two files: a key with the Kelvin sign beside
  // key.txt, final and medial sigma, long s and s; each is checked.
  for (const std::string& name : {std::string("key.txt"), std::string("\xE2\x84\xAA" "ey.txt"),
                                  std::string("\xCF\x83.txt"), std::string("\xCF\x82.txt"), std::string("s.txt"),
                                  std::string("\xC5\xBF.txt")})
    file(name, name);
  // Each file holds its own name as content, so mixing up two similar names would show as a wrong
  // MD5.
  std::string apart;
  for (const std::string& name : {std::string("key.txt"), std::string("\xE2\x84\xAA" "ey.txt"),
                                  std::string("\xCF\x83.txt"), std::string("\xCF\x82.txt"), std::string("s.txt"),
                                  std::string("\xC5\xBF.txt")})
    apart += R"({"remoteName":")" + name + R"(","md5":")" + Md5(name).toStdString() + "\"}\n";
  file("apart", apart);
  CheckPkgManifestWorker two;
  QSignalSpy twoErrors(&two, &CheckPkgManifestWorker::checkError);
  QSignalSpy twoStarts(&two, &CheckPkgManifestWorker::checkMd5Start);
  two.SetCheckInfo(root, "apart", {});
  two.Run();
  EXPECT_TRUE(twoErrors.isEmpty());
  ASSERT_EQ(twoStarts.size(), 1);
  // All six are counted, so none was folded into its look-alike.
  EXPECT_EQ(twoStarts[0][0].toLongLong(), 6);
}

// A list is read as text: byte order mark and every "\r" dropped, names in
// UTF-8, older and escaped lines beside the usual ones, no end of line at
// the end; a list that is not UTF-8 still reads its other lines.
TEST_F(Verify, ListReadAsText) {
  file("a.bin", "alpha");
  const std::string m = Md5("m").toStdString();
  // Five lines, each testing one thing: the mark at the start, a "\r" inside a name, accented
  // letters, the older form, and an escaped backslash on a last line with no line end. Were the
  // mark kept, the first line would not be JSON and the count would be 4.
  const std::string list = "\xEF\xBB\xBF" R"({"remoteName":"a.bin","md5":")" + Md5("alpha").toStdString() +
                           R"(","fileSize":5})" "\r\n" + "{\"remoteName\":\"b\r.bin\",\"md5\":\"" + m + "\"}\r\n" +
                           "{\"remoteName\":\"donn\xc3\xa9" "es/\xc3\xa4.bin\",\"md5\":\"" + m +
                           "\",\"fileSize\":7}\r\n" + "c.bin" + m + "|9\r\n" + R"({"remoteName":"sub\\d.bin","md5":")" +
                           m + R"(","fileSize":3})";
  file("text_manifest", list);
  CheckPkgManifestWorker worker;
  QSignalSpy starts(&worker, &CheckPkgManifestWorker::checkMd5Start);
  worker.SetCheckInfo(root, "text_manifest", {});
  worker.Run();
  ASSERT_EQ(starts.size(), 1);
  EXPECT_EQ(starts[0][0].toLongLong(), 5);
  const QString accented = root + QString::fromUtf8("/donn\xc3\xa9" "es/\xc3\xa4.bin");
  // Only a.bin exists on disk, so the other names show up as missing files, which reveals how each
  // of them was read.
  EXPECT_EQ(worker.GetErrorFiles().keys(), (QStringList{root + "/b.bin", root + "/c.bin", accented, root + "/sub/d.bin"}));
  EXPECT_EQ(worker.GetFileSize(accented), 7);
  EXPECT_EQ(worker.GetFileSize(root + "/sub/d.bin"), 3);
  EXPECT_EQ(worker.GetFileSize(root + "/c.bin"), 0);
  EXPECT_EQ(worker.GetFileSize(root + "/a.bin"), 5);

  // The byte 0xff cannot occur in UTF-8. The line is kept with the replacement character U+FFFD in
  // its name, and the sound line beside it is still checked.
  file("bad_manifest", R"({"remoteName":"a.bin","md5":")" + Md5("alpha").toStdString() + "\"}\n" +
                           "{\"remoteName\":\"e\xff.bin\",\"md5\":\"" + m + "\"}\n");
  // The same worker is used again: a new SetCheckInfo and Run must start from nothing, so the
  // missing files of the first list are gone from the errors below.
  worker.SetCheckInfo(root, "bad_manifest", {});
  worker.Run();
  ASSERT_EQ(starts.size(), 2);
  EXPECT_EQ(starts[1][0].toLongLong(), 2);
  EXPECT_EQ(worker.GetErrorFiles().keys(), QStringList{root + "/e" + QChar(0xFFFD) + ".bin"});
}

// A supplied map compares MD5 texts without regard to case; a text that is
// no MD5 never matches a file, whose MD5 is then logged.
TEST_F(Verify, SuppliedMapMd5Texts) {
  file("u.bin", "upper");
  file("t.bin", "text");
  // Three outcomes in one map: u.bin matches despite upper case and logs nothing, t.bin exists but
  // can never match, and gone.bin is not there.
  const QMap<QString, QString> supplied = {{root + "/u.bin", Md5("upper").toUpper()},
                                           {root + "/t.bin", "not-an-md5"},
                                           {root + "/gone.bin", Md5("gone")}};
  QStringList log;
  auto lines = std::make_unique<CheckFileLines>(&log);
  CheckPkgManifestWorker worker;
  worker.SetCheckInfo(root, "unused", supplied);
  worker.Run();
  lines.reset();
  EXPECT_EQ(worker.GetErrorFiles().keys(), (QStringList{root + "/gone.bin", root + "/t.bin"}));
  EXPECT_EQ(log, (QStringList{"check file missing :" + root + "/gone.bin pkg_manifest md5:" + Md5("gone"),
                              "check file md5 error :" + root + "/t.bin pkg_manifest md5:not-an-md5 file md5:" +
                                  Md5("text")}));
}

// The check's threads keep no other descriptor of the process open: a pipe
// closed while a file is being hashed hangs up at once.
TEST_F(Verify, HashingKeepsNoOtherDescriptorOpen) {
  // Opening a FIFO waits for the other side, which makes it a file the check can be held on for as
  // long as the test wants.
  const std::string fifo = env.path("game/pipe.bin");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nothing is ever written to the FIFO, so the sound result is the MD5 of no bytes.
  file("pipe_manifest", R"({"remoteName":"pipe.bin","md5":")" + Md5("").toStdString() + "\"}\n");
  // This pipe has nothing to do with the check; it stands for any descriptor the process happens
  // to have open when the hashing starts.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  CheckPkgManifestWorker worker;
  QSignalSpy finished(&worker, &CheckPkgManifestWorker::checkFinished);
  worker.SetCheckInfo(root, "pipe_manifest", {});
  // The check needs a thread of its own, because its open of the FIFO and the one below wait for
  // each other.
  std::thread check([&] {
    worker.Run();
    ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));  // frees the writer below should the file never be opened
  });
  const int writer = ::open(fifo.c_str(), O_WRONLY);  // returns once the check has the file open
  ::close(ends[1]);
  pollfd hangUp{ends[0], POLLIN, 0};
  // The timeout of 0 makes this a test of the present moment. If a hashing thread still held a
  // copy of the write end closed above, the pipe would not hang up and poll would return 0.
  EXPECT_EQ(::poll(&hangUp, 1, 0), 1);
  EXPECT_TRUE(hangUp.revents & POLLHUP);
  ::close(writer);
  // The hash reaches its end of file only once the writer is closed, so joining before that close
  // would wait forever.
  check.join();
  ::close(ends[0]);
  EXPECT_EQ(finished.size(), 1);
}

// The files are hashed on one thread for each core the check may run on,
// not the machine's count: pinned to one core, two and all it may use.
TEST_F(Verify, FilesAreHashedOnEveryCoreTheCheckMayUse) {
  // 64 small files give each thread something to take, on a machine with up to that many cores.
  std::string manifest;
  for (int i = 0; i < 64; ++i) {
    const std::string rel = "cores/f" + std::to_string(i) + ".bin";
    const std::string content(size_t(100 + i), char('a' + i % 26));
    file(rel, content);
    manifest += R"({"remoteName":")" + rel + R"(","md5":")" + Md5(content).toStdString() + R"("})" "\n";
  }
  file("cores_manifest", manifest);
  const size_t all = nr::test::allowedCores().size();
  ASSERT_GE(all, 1u);
  // On a machine with one core all three turns are the same, which costs time but changes nothing.
  for (const size_t cores : {size_t(1), std::min<size_t>(2, all), all}) {
    // The pin lives for one turn of the loop and must stand before Run, which is where the number
    // of threads is settled.
    nr::test::PinnedCores pin(cores);
    ASSERT_TRUE(pin.pinned());
    nr::test::ThreadsMet met(cores);
    // The hook is static and so applies to every worker; here it only notes which thread came by
    // and ignores the size it is given.
    CheckPkgManifestWorker::SetHashingHookForTest([&met](qint64) { met.arrive(); });
    CheckPkgManifestWorker worker;
    QSignalSpy finished(&worker, &CheckPkgManifestWorker::checkFinished);
    worker.SetCheckInfo(root, "cores_manifest", {});
    worker.Run();
    // The hook refers to a local of this turn, so it has to be removed before that object goes.
    CheckPkgManifestWorker::SetHashingHookForTest(nullptr);
    EXPECT_EQ(met.count(), cores) << "on " << cores << " of " << all << " cores";
    EXPECT_EQ(finished.size(), 1);
  }
}

// The work is split by bytes, not by files: large files that lie side by
// side in the list go one to a thread, the small ones fill in around them,
// so that every thread starts with a large one.
TEST_F(Verify, LargeFilesSideBySideGoToEveryThread) {
  // Three threads are enough to tell a split by bytes from one by files; a smaller machine uses
  // what it has.
  const size_t cores = std::min<size_t>(3, nr::test::allowedCores().size());
  constexpr size_t kLarge = 256 * 1024;
  std::string manifest;
  auto add = [&](const std::string& rel, const std::string& content) {
    file(rel, content);
    manifest += R"({"remoteName":")" + rel + R"(","md5":")" + Md5(content).toStdString() + R"(","fileSize":)" +
                std::to_string(content.size()) + "}\n";
  };
  // There is one large file for each thread, and "data/paks" sorts before "data/small", so the
  // large ones are neighbours at the front of the list.
  for (size_t i = 0; i < cores; ++i) add("data/paks/p" + std::to_string(i) + ".pak", std::string(kLarge, char('a' + i)));
  // These 200 files add up to 29900 bytes, about a ninth of one large file. Split evenly by
  // number, 203 files on three threads would give the first about 68 and with them all three large
  // ones.
  for (int i = 0; i < 200; ++i) add("data/small/s" + std::to_string(i) + ".txt", std::string(size_t(50 + i), 'x'));
  file("bytes_manifest", manifest);
  nr::test::PinnedCores pin(cores);
  ASSERT_TRUE(pin.pinned());
  nr::test::ThreadsMet met(cores);
  std::mutex m;
  std::map<std::thread::id, qint64> first;  // each thread's first file
  CheckPkgManifestWorker::SetHashingHookForTest([&](qint64 size) {
    {
      std::lock_guard<std::mutex> lock(m);
      // The hook runs on several threads at once, hence the lock. emplace leaves an existing entry
      // alone, so later files of the same thread do not replace its first.
      first.emplace(std::this_thread::get_id(), size);
    }
    // Called outside the lock, so that a thread held up here does not block the others from noting
    // their own file.
    met.arrive();
  });
  CheckPkgManifestWorker worker;
  QSignalSpy finished(&worker, &CheckPkgManifestWorker::checkFinished);
  worker.SetCheckInfo(root, "bytes_manifest", {});
  worker.Run();
  CheckPkgManifestWorker::SetHashingHookForTest(nullptr);
  EXPECT_EQ(finished.size(), 1);
  // Fewer entries would mean a thread got no file at all, and the loop below would then pass
  // without having looked at it.
  ASSERT_EQ(first.size(), cores);
  for (const auto& [thread, size] : first) EXPECT_EQ(size, qint64(kLarge));
}

TEST_F(Verify, EndsOfACheck) {
  file("a.bin", "alpha");
  file("pkg_manifest", R"({"remoteName":"a.bin","md5":")" + Md5("alpha").toStdString() + "\"}\n");
  const DownloadFileModel good = Package(1, "game", "pkg_manifest", 10);
  // The two ways a package cannot be checked: no list name at all, and a name for which no file
  // exists.
  const DownloadFileModel noList = Package(2, "en-us", "", 10);
  const DownloadFileModel listMissing = Package(2, "ja-jp", "Audio_Japanese_pkg_manifest", 10);
  {
    // Nothing to check: success at once with a full progress.
    Probe stage(nullptr, "g1");
    QSignalSpy progress(&stage, &InstallService::progress);
    // Even with no package, the usual finish with "0-0-0" is sent, so a caller needs no case of
    // its own for an empty list.
    EXPECT_EQ(Run(stage, {}), std::make_pair(0, QString("0-0-0")));
    ASSERT_EQ(progress.count(), 1);
    const auto info = progress[0][0].value<InstallService::ServiceInfo>();
    // An empty check reports a total of 1 rather than 0, along with the full percentage.
    EXPECT_EQ(info.totalBytes, 1);
    EXPECT_DOUBLE_EQ(info.percent, 100.0);
  }
  {
    // A package without list name, and one whose list is not there, cannot
    // be checked: the check fails and names them; the others are checked.
    Probe stage(nullptr, "g1");
    EXPECT_EQ(Run(stage, {noList, listMissing, good}), std::make_pair(1, QString("4006-0-0")));
    const auto finishes = events("qlt_game_decomp_check_finish");
    ASSERT_EQ(finishes.size(), 3u);
    EXPECT_EQ(finishes[0]["fail_code"], "4006-0-0");
    EXPECT_EQ(finishes[1]["result"], "fail");
    EXPECT_EQ(finishes[1]["fail_code"], "4006-0-0");
    EXPECT_EQ(finishes[2]["result"], "success");
    EXPECT_EQ(stage.GetUncheckedPackageIds(), (QStringList{"en-us", "ja-jp"}));
    EXPECT_TRUE(stage.GetRepairFileInfos().isEmpty());
    // Packages that could not be checked are counted as processed as well, otherwise the progress
    // would stop short of its end.
    EXPECT_EQ(stage.Processed(), stage.Total());
  }
  // From here on a.bin no longer matches its list, so the package called good fails in every run
  // below.
  file("a.bin", "ALPHA");
  {
    // Records from an earlier package; the last one passes or has no list.
    Probe passes(nullptr, "g1");
    EXPECT_EQ(Run(passes, {good, good}), std::make_pair(1, QString("2007-0-0")));
    Probe missing(nullptr, "g1");
    // A package that cannot be checked outranks damaged files: the code is 4006, not 2007. The
    // record found before it is kept all the same, as the next line shows.
    EXPECT_EQ(Run(missing, {good, listMissing}), std::make_pair(1, QString("4006-0-0")));
    EXPECT_EQ(missing.GetRepairFileInfos().size(), 1);
    Probe noName(nullptr, "g1");
    EXPECT_EQ(Run(noName, {good, noList}), std::make_pair(1, QString("4006-0-0")));
    EXPECT_EQ(noName.GetRepairFileInfos().size(), 1);
  }
  {
    // Stop: cancelled, also when files failed.
    Probe stage(nullptr, "g1");
    // The cancellation carries "0-0-0" and not the 2007 that the damaged a.bin would otherwise
    // give.
    EXPECT_EQ(Run(stage, {good, good}, true), std::make_pair(2, QString("0-0-0")));
  }
}

// An update that waits for its switch is checked as it will stand: each
// listed file is read from the stage when it holds one, none where the
// update removes it, else from the folder; the list is the staged one. The
// bad files are named by their place in the folder.
TEST_F(Verify, APendingUpdateIsCheckedOnItsStagedView) {
  // The expected view, file by file: same.bin passes from the folder; stale.bin fails, as the new
  // list wants "new" and nothing is staged; fixed.bin passes from the stage; broken.bin fails
  // because its staged copy is bad, though the folder's is good; gone.bin fails because it is
  // removed, though the folder still has it.
  file("same.bin", "same");
  file("stale.bin", "stale");
  file("fixed.bin", "old");
  file("broken.bin", "good");
  file("gone.bin", "gone");
  // The folder's own list leaves out stale.bin, which makes it possible to tell which of the two
  // lists a check has read.
  std::string old;
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"same.bin", "same"}, {"fixed.bin", "old"}, {"broken.bin", "good"}, {"gone.bin", "gone"}})
    old += R"({"remoteName":")" + name + R"(","md5":")" + Md5(content).toStdString() + "\"}\n";
  file("pkg_manifest", old);
  auto job = std::make_shared<JobStage>();
  PackageStage::Failure failure;
  const std::shared_ptr<PackageStage> stage = job->For(root, &failure);
  ASSERT_TRUE(stage) << failure.text.toStdString();
  // writeFile takes paths relative to the test folder, so that folder and the slash after it are
  // cut off the stage's absolute path.
  const std::string staged = stage->Unpacked().path().substr(env.dir().size() + 1);
  std::string list;
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"same.bin", "same"}, {"stale.bin", "new"}, {"fixed.bin", "new"}, {"broken.bin", "good"}, {"gone.bin", "gone"}})
    list += R"({"remoteName":")" + name + R"(","md5":")" + Md5(content).toStdString() + "\"}\n";
  env.writeFile(staged + "/pkg_manifest", list);
  env.writeFile(staged + "/fixed.bin", "new");
  env.writeFile(staged + "/broken.bin", "bad");
  stage->Begin("game");
  ASSERT_TRUE(stage->TakeUnpacked(nullptr, &failure)) << failure.text.toStdString();
  // The removal is recorded in the stage only; the file itself stays in the folder, which the last
  // check of this test relies on.
  stage->Remove("gone.bin");

  Probe check(nullptr, "g1");
  EXPECT_EQ(Run(check, {Package(1, "game", "pkg_manifest", 10)}, false, job), std::make_pair(1, QString("2007-0-0")));
  EXPECT_EQ(RepairPaths(check), (QStringList{root + "/broken.bin", root + "/gone.bin", root + "/stale.bin"}));

  // Without the stage the folder passes against its own list.
  Probe folder(nullptr, "g1");
  // This also shows that staging and the first check left the folder alone: its four listed files
  // still have their old contents.
  EXPECT_EQ(Run(folder, {Package(1, "game", "pkg_manifest", 10)}), std::make_pair(0, QString("0-0-0")));
}

// A staged file hashed as it was unpacked counts only while it is the file
// then hashed: one resized or replaced since is read again and fails.
TEST_F(Verify, AFileHashedAsItWasUnpackedCountsOnlyWhileUnchanged) {
  auto job = std::make_shared<JobStage>();
  PackageStage::Failure failure;
  const std::shared_ptr<PackageStage> stage = job->For(root, &failure);
  ASSERT_TRUE(stage) << failure.text.toStdString();
  const std::string staged = stage->Unpacked().path().substr(env.dir().size() + 1);
  const std::shared_ptr<EarlyDigests> early = stage->HashAsUnpacked(2);
  ASSERT_TRUE(early);
  std::string list;
  // All five names are listed with the MD5 of "good" and written that way at first, so any failure
  // later comes from what happens to the file after this loop.
  for (const char* name : {"kept.bin", "sub/kept.bin", "resized.bin", "replaced.bin", "late.bin"}) {
    list += std::string(R"({"remoteName":")") + name + R"(","md5":")" + Md5("good").toStdString() + "\"}\n";
    env.writeFile(staged + "/" + name, "good");
  }
  env.writeFile(staged + "/pkg_manifest", list);
  // Names may come with a backslash as separator. A folder entry and a path that climbs out are
  // added too and must do no harm, while late.bin is left out, so no early digest exists for it.
  for (const char* name : {"kept.bin", "sub\\kept.bin", "resized.bin", "replaced.bin", "sub/", "../kept.bin", "pkg_manifest"})
    early->Add(name);
  // The early hashes must be complete before the files are changed, or a changed content might be
  // the one that was hashed.
  early->Finish();
  // After its hash: longer, and another file of the same size at the name.
  env.writeFile(staged + "/resized.bin", "good, longer");
  // Removing the file first makes the next write create a new one instead of refilling the old.
  // "evil" is as long as "good", so the size alone cannot tell them apart.
  ASSERT_EQ(::unlink((env.dir() + "/" + staged + "/replaced.bin").c_str()), 0);
  env.writeFile(staged + "/replaced.bin", "evil");
  // Written after 7-Zip logged it: hashed by the check, and bad.
  env.writeFile(staged + "/late.bin", "evil");
  // Asks for the early digest the way a reader of the file would: with the open file and its
  // state, not with its name, so the answer depends on which file is at the path now.
  const auto digestOf = [&](const char* name) {
    const int fd = ::open((env.dir() + "/" + staged + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    unsigned char digest[16];
    const bool found = fd >= 0 && ::fstat(fd, &st) == 0 && early->Find(fd, st, digest);
    if (fd >= 0) ::close(fd);
    return found;
  };
  // Kept where the file system numbers the uses of an inode.
  const int probe = ::open((env.dir() + "/" + staged + "/kept.bin").c_str(), O_RDONLY | O_CLOEXEC);
  int generation = 0;
  // An inode number can be used again after a file is removed, and the generation tells the two
  // uses apart. Where the file system does not give one, the digests expected to be kept are not
  // asserted.
  const bool generations = probe >= 0 && ::ioctl(probe, FS_IOC_GETVERSION, &generation) == 0;
  if (probe >= 0) ::close(probe);
  if (generations)
    for (const char* name : {"kept.bin", "sub/kept.bin", "pkg_manifest"}) EXPECT_TRUE(digestOf(name)) << name;
  // A digest must be refused for these on any file system, so this check does not depend on the
  // generation.
  for (const char* name : {"resized.bin", "replaced.bin", "late.bin"}) EXPECT_FALSE(digestOf(name)) << name;
  stage->Begin("game");
  ASSERT_TRUE(stage->TakeUnpacked(nullptr, &failure)) << failure.text.toStdString();

  Probe check(nullptr, "g1");
  // The result is the same whether early digests were kept or not, since a file without one is
  // hashed by the check itself.
  EXPECT_EQ(Run(check, {Package(1, "game", "pkg_manifest", 10)}, false, job), std::make_pair(1, QString("2007-0-0")));
  EXPECT_EQ(RepairPaths(check), (QStringList{root + "/late.bin", root + "/replaced.bin", root + "/resized.bin"}));
}

TEST_F(Verify, RepairRatio) {
  std::string manifest;
  for (int i = 0; i < 100; ++i) {
    // Each file holds its own name, so overwriting it with "bad" below is certain to change its
    // MD5.
    const std::string name = "f" + std::to_string(i);
    file(name, name);
    manifest += R"({"remoteName":")" + name + R"(","md5":")" + Md5(name).toStdString() + "\"}\n";
  }
  file("pkg_manifest", manifest);
  for (int i = 0; i < 10; ++i) file("f" + std::to_string(i), "bad");
  Probe ten(nullptr, "g1");
  Run(ten, {Package(1, "game", "pkg_manifest", 1)});
  EXPECT_EQ(ten.GetRepairFileInfos().size(), 10);
  // The ratio is high only above a tenth: 10 bad files of 100 are still below the mark and 11 are
  // over it.
  EXPECT_FALSE(ten.IsRepairRatioHigh());
  file("f10", "bad");
  Probe eleven(nullptr, "g1");
  Run(eleven, {Package(1, "game", "pkg_manifest", 1)});
  EXPECT_EQ(eleven.GetRepairFileInfos().size(), 11);
  EXPECT_TRUE(eleven.IsRepairRatioHigh());
}

}  // namespace
