// nr-pack: makes an installer from a program, a payload folder and a
// configuration, and shows what an installer carries.
//
//   nr-pack make --exe EXE (--payload DIR | --archive FILE) --config JSON
//                --out OUT [--need-space BYTES] [--flags 0..7]
//       OUT = EXE, 8 zero bytes, the 7z archive (made by 7-Zip from the
//       folder's contents), 8 zero bytes, the trailer, and the Base64 text
//       of the enciphered configuration. Flags: 1 compress, 2 CRC-16,
//       4 SHA-1 (default 3). The need space defaults to the payload's size.
//   nr-pack inspect FILE
//       prints the trailer and the configuration the installer reads.
//   nr-pack --self-check
//       packs and inspects a small installer.
// Exit status: 0 done, 1 failure (inspect: no configuration), 2 bad usage.
#include "AppendedData.h"
#include "InstallerConfig.h"

#include "nrplatform/ChildProcess.h"
#include "nrplatform/Programs.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStringList>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: nr-pack make --exe EXE (--payload DIR | --archive FILE) --config JSON --out OUT\n"
               "                    [--need-space BYTES] [--flags 0..7]\n"
               "       nr-pack inspect FILE\n"
               "       nr-pack --self-check\n");
  return 2;
}

int fail(const QString& text) {
  std::fprintf(stderr, "nr-pack: %s\n", qPrintable(text));
  return 1;
}

void appendInt64(QByteArray& out, qint64 value) {
  for (int i = 0; i < 8; ++i) out.append(static_cast<char>((static_cast<quint64>(value) >> (8 * i)) & 0xFF));
}

bool readFile(const QString& path, QByteArray* out) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  *out = f.readAll();
  return f.error() == QFile::NoError;
}

// Packs the folder's contents into a 7z archive with 7-Zip.
bool makeArchive(const QString& folder, const QString& archive, QString* error) {
  const std::string program = nr::platform::resolveProgram("7zz");
  if (program.empty()) {
    *error = "7-Zip (7zz) is not installed";
    return false;
  }
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  nr::platform::ChildProcess::StdHandles handles;
  handles.out = devnull;
  nr::platform::ChildProcess::Options options;
  options.workingDir = QDir(folder).absolutePath().toStdString();
  int err = 0;
  auto child = nr::platform::ChildProcess::spawn(
      program, {program, "a", "-t7z", "-bd", "-y", archive.toStdString(), "."}, handles, options, &err);
  if (devnull >= 0) ::close(devnull);
  if (!child) {
    *error = QStringLiteral("cannot start 7-Zip (error %1)").arg(err);
    return false;
  }
  child->wait(0xFFFFFFFFu);
  const uint32_t code = child->exitCode().value_or(1);
  if (code != 0) *error = QStringLiteral("7-Zip failed with exit code %1").arg(code);
  return code == 0;
}

qint64 folderSize(const QString& folder) {
  qint64 total = 0;
  QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    total += it.fileInfo().size();
  }
  return total;
}

int make(const QStringList& args) {
  QString exe, payload, archiveFile, configFile, out;
  qint64 needSpace = -1;
  int flags = 3;
  for (int i = 0; i < args.size(); ++i) {
    const QString& a = args[i];
    if (i + 1 >= args.size()) return usage();
    const QString v = args[++i];
    bool ok = true;
    if (a == "--exe") exe = v;
    else if (a == "--payload") payload = v;
    else if (a == "--archive") archiveFile = v;
    else if (a == "--config") configFile = v;
    else if (a == "--out") out = v;
    else if (a == "--need-space") needSpace = v.toLongLong(&ok);
    else if (a == "--flags") flags = v.toInt(&ok);
    else return usage();
    if (!ok || needSpace < -1 || flags < 0 || flags > 7) return usage();
  }
  if (exe.isEmpty() || out.isEmpty() || configFile.isEmpty() || payload.isEmpty() == archiveFile.isEmpty())
    return usage();

  QByteArray program, archive, json;
  if (!readFile(exe, &program)) return fail("cannot read " + exe);
  if (!readFile(configFile, &json)) return fail("cannot read " + configFile);
  QJsonParseError parseError{};
  const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
  if (!doc.isObject()) return fail(configFile + " does not hold a JSON object: " + parseError.errorString());
  if (!payload.isEmpty()) {
    QTemporaryDir tmp;
    if (!tmp.isValid()) return fail("no temporary folder");
    QString error;
    const QString path = tmp.filePath("payload.7z");
    if (!makeArchive(payload, path, &error)) return fail(error);
    if (!readFile(path, &archive)) return fail("cannot read the archive 7-Zip made");
    if (needSpace < 0) needSpace = folderSize(payload);
  } else if (!readFile(archiveFile, &archive)) {
    return fail("cannot read " + archiveFile);
  }
  if (needSpace < 0) needSpace = archive.size();

  const QByteArray text = InstallerConfig::CipherText(doc.toJson(QJsonDocument::Compact), flags).toLatin1();
  QByteArray data = program;
  data.append(QByteArray(8, '\0'));
  const qint64 offset = data.size();
  data.append(archive);
  data.append(QByteArray(8, '\0'));
  appendInt64(data, kTrailerCookie);
  appendInt64(data, needSpace);
  appendInt64(data, archive.size());
  appendInt64(data, offset);
  appendInt64(data, text.size());
  data.append(text);

  QSaveFile file(out);
  if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit())
    return fail("cannot write " + out);
  QFile::setPermissions(out, QFileInfo(exe).permissions() | QFile::ReadOwner | QFile::WriteOwner);
  std::printf("nr-pack: wrote %s (archive %lld bytes at %lld, need space %lld, text %lld bytes)\n", qPrintable(out),
              static_cast<long long>(archive.size()), static_cast<long long>(offset),
              static_cast<long long>(needSpace), static_cast<long long>(text.size()));
  return 0;
}

QJsonObject configJson(const InstallerConfig& c) {
  QJsonObject names;
  for (auto it = c.I18nName.cbegin(); it != c.I18nName.cend(); ++it) names.insert(it.key(), it.value());
  return QJsonObject{
      {"I18nName", names},
      {"ProductName", c.ProductName},
      {"ProductDisplayName", c.ProductDisplayName},
      {"SrcPath", c.SrcPath},
      {"OutputPath", c.OutputPath},
      {"InstallerSingleId", c.InstallerSingleId},
      {"InstallAppendPath", c.InstallAppendPath},
      {"StartMenuDir", c.StartMenuDir},
      {"LauncherExeName", c.LauncherExeName},
      {"Publisher", c.Publisher},
      {"WebSiteUrl", c.WebSiteUrl},
      {"ProtocolUrl", c.ProtocolUrl},
      {"PrivacyProtocolUrl", c.PrivacyProtocolUrl},
      {"ChildPrivacyProtocolUrl", c.ChildPrivacyProtocolUrl},
      {"LauncherVersion", c.LauncherVersion},
      {"EnvValue", c.EnvValue},
      {"Preview", c.Preview},
      {"Region", c.Region},
      {"ReportUrl", c.ReportUrl},
      {"AppId", c.AppId},
      {"CPS", c.CPS},
      {"Channel", c.Channel},
      {"SubChannel", c.SubChannel},
      {"SupportLanguage", QJsonArray::fromStringList(c.SupportLanguage)},
      {"DefaultLanguage", c.DefaultLanguage},
      {"Copyright", c.Copyright},
      {"ExeCopyright", c.ExeCopyright},
      {"CompanyName", c.CompanyName},
      {"SignName", c.SignName},
      {"PrimaryGame", c.PrimaryGame},
      {"PackageType", c.PackageType},
  };
}

int inspect(const QString& path) {
  const AppendedData d = ReadAppendedData(path);
  if (!d.trailerFound) return fail(path + ": no installer trailer in its last mebibyte");
  std::printf("trailer offset: %lld\nneed space: %lld\narchive size: %lld\narchive offset: %lld\ntext length: %lld\n",
              static_cast<long long>(d.trailerOffset), static_cast<long long>(d.needSpace),
              static_cast<long long>(d.archiveSize), static_cast<long long>(d.compressDatapos),
              static_cast<long long>(d.textLength));
  std::printf("configuration: %s\n%s", d.configRead ? "read" : "none (defaults)",
              QJsonDocument(configJson(d.config)).toJson(QJsonDocument::Indented).constData());
  return d.configRead ? 0 : 1;
}

int selfCheck() {
  QTemporaryDir tmp;
  bool ok = tmp.isValid();
  if (ok) {
    QDir().mkpath(tmp.filePath("payload/1.0.0.0"));
    QFile f(tmp.filePath("payload/1.0.0.0/readme.txt"));
    ok = f.open(QIODevice::WriteOnly) && f.write("nr-pack self-check\n") > 0;
    f.close();
    QFile exe(tmp.filePath("setup.exe"));
    ok = ok && exe.open(QIODevice::WriteOnly) && exe.write(QByteArray(4096, 'x')) == 4096;
    exe.close();
    QFile config(tmp.filePath("config.json"));
    ok = ok && config.open(QIODevice::WriteOnly) &&
         config.write(R"({"ProductName":"QLT","Channel":1,"SupportLanguage":["zh-cn","en-us"]})") > 0;
    config.close();
  }
  ok = ok && make({"--exe", tmp.filePath("setup.exe"), "--payload", tmp.filePath("payload"), "--config",
                   tmp.filePath("config.json"), "--out", tmp.filePath("out.exe"), "--flags", "7"}) == 0;
  if (ok) {
    const AppendedData d = ReadAppendedData(tmp.filePath("out.exe"));
    QFile out(tmp.filePath("out.exe"));
    ok = d.configRead && d.config.ProductName == "QLT" && d.config.Channel == "1" &&
         d.config.SupportLanguage == QStringList({"zh-cn", "en-us"}) && d.compressDatapos == 4096 + 8 &&
         out.open(QIODevice::ReadOnly) && out.seek(d.compressDatapos) &&
         out.read(6) == QByteArray("7z\xBC\xAF\x27\x1C", 6);
  }
  std::printf("nr-pack: self-check %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList args = app.arguments().mid(1);
  if (args.isEmpty()) return usage();
  const QString command = args.takeFirst();
  if (command == "make") return make(args);
  if (command == "inspect" && args.size() == 1) return inspect(args[0]);
  if (command == "--self-check" && args.isEmpty()) return selfCheck();
  return usage();
}
