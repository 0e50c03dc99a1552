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
//   nr-pack list --folder DIR --version V --key KEY --cert CHAIN
//       writes DIR/package.files, the list of every file of DIR with its
//       SHA-256 digest and the version V, and signs it with the key (a
//       launcher package the self-updater takes).
//   nr-pack update --folder DIR --version V --key KEY --cert CHAIN --out OUT
//                  [--level 0..9]
//       list, then OUT = the 7z archive of the folder's contents.
//   nr-pack --self-check
//       packs and inspects a small installer.
// Exit status: 0 done, 1 failure (inspect: no configuration), 64 bad usage.
#include "AppendedData.h"
#include "InstallerConfig.h"

#include "nrplatform/BoundedJsonQt.h"
#include "nrplatform/ChildProcess.h"
#include "nrplatform/CodeSign.h"
#include "nrplatform/Programs.h"
#include "nrtool/QtCli.h"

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
#include <cstring>
#include <string>
#include <vector>

#include "nrplatform/FileWrite.h"

namespace {

// Builds installers by joining a program, a 7z archive and an enciphered configuration, reads such
// files back for display, and writes signed file lists for launcher packages. main() picks the
// command; make() and list() check their options before they write anything, then share readFile()
// and makeArchive(). The "list" and "update" commands are one function, told apart by a flag.
// inspect() and the self-check use ReadAppendedData(), so what make() lays down must stay in step
// with that reader. Results travel as exit codes, with usage() for bad command lines and fail()
// for work that could not be done.
const char* const kUsage =
    "usage: nr-pack make --exe EXE (--payload DIR | --archive FILE) --config JSON --out OUT\n"
    "                    [--need-space BYTES] [--flags 0..7]\n"
    "       nr-pack inspect FILE\n"
    "       nr-pack list --folder DIR --version V --key KEY --cert CHAIN\n"
    "       nr-pack update --folder DIR --version V --key KEY --cert CHAIN --out OUT [--level 0..9]\n"
    "       nr-pack --self-check\n"
    "  make          write OUT: EXE, the 7z archive of the payload folder's contents (or\n"
    "                the archive given) and the enciphered configuration; flags: 1 compress,\n"
    "                2 CRC-16, 4 SHA-1 (default 3); the need space defaults to the payload's size\n"
    "  inspect       print the trailer and the configuration the installer reads\n"
    "  list          write DIR/package.files, every file of DIR with its SHA-256 and the\n"
    "                version V, signed with KEY for CHAIN (nr-sign's files): the list a\n"
    "                launcher package needs, as NRUpdater puts only what it covers in place\n"
    "  update        list, then write OUT, the 7z archive of DIR's contents (level default 5)\n"
    "  --self-check  pack and inspect a small installer in a temporary folder\n"
    "  --help        this text\n"
    "Exit status: 0 done, 1 failure (inspect: no configuration), 64 bad usage.\n";

int usage(const QString& why) { return nr::tool::usageError("nr-pack", why.toStdString(), kUsage); }

int fail(const QString& text) {
  std::fprintf(stderr, "nr-pack: %s\n", qPrintable(text));
  return 1;
}

// Writes the lowest byte first, whatever the machine's own byte order: 4104 (0x1008) becomes 08 10
// and six zero bytes. The cast to unsigned makes the shift well defined for a negative value too.
void appendInt64(QByteArray& out, qint64 value) {
  for (int i = 0; i < 8; ++i) out.append(static_cast<char>((static_cast<quint64>(value) >> (8 * i)) & 0xFF));
}

// An empty file is a success with an empty array; callers that need content must check for it
// themselves.
bool readFile(const QString& path, QByteArray* out) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  *out = f.readAll();
  // readAll() has no way to report a failure in its result, so a read that broke off shows only in
  // the file's error state.
  return f.error() == QFile::NoError;
}

// Packs the folder's contents into a 7z archive with 7-Zip.
bool makeArchive(const QString& folder, const QString& archive, QString* error, int level = -1) {
  const std::string program = nr::platform::resolveProgram("7zz");
  if (program.empty()) {
    *error = "7-Zip (7zz) is not installed";
    return false;
  }
  // 7-Zip's normal output goes to /dev/null so that it does not mix with this tool's own lines on
  // stdout.
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  nr::platform::ChildProcess::StdHandles handles;
  handles.out = devnull;
  nr::platform::ChildProcess::Options options;
  options.workingDir = QDir(folder).absolutePath().toStdString();
  int err = 0;
  std::vector<std::string> args = {program, "a", "-t7z", "-bd", "-y"};
  // A negative level leaves the switch out and so keeps 7-Zip's default. 0 is a real level, so it
  // must not be taken for "not given".
  if (level >= 0) args.push_back("-mx=" + std::to_string(level));
  // The archive path must be absolute, because the child would resolve a relative one against the
  // payload folder and not against the caller's directory.
  args.push_back(QDir(archive).absolutePath().toStdString());
  args.push_back(".");
  auto child = nr::platform::ChildProcess::spawn(program, args, handles, options, &err);
  // This process needs its descriptor only for the spawn, so it is closed before the result is
  // looked at, on success and failure alike.
  if (devnull >= 0) ::close(devnull);
  if (!child) {
    *error = QStringLiteral("cannot start 7-Zip (error %1)").arg(err);
    return false;
  }
  child->wait(0xFFFFFFFFu);
  // The exit code is asked for after the wait. A child that has none to give counts as failed.
  const uint32_t code = child->exitCode().value_or(1);
  if (code != 0) *error = QStringLiteral("7-Zip failed with exit code %1").arg(code);
  return code == 0;
}

// Adds up file lengths, not the disk blocks they take: files of 10 and 20 bytes give 30. Hidden
// files count; symbolic links do not, and linked folders are not entered.
qint64 folderSize(const QString& folder) {
  qint64 total = 0;
  QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    total += it.fileInfo().size();
  }
  return total;
}

// Checks the whole command line first, then the inputs, then builds OUT in memory and writes it in
// one go. An error up to that point leaves an existing OUT as it was.
int make(const QStringList& args) {
  QCommandLineParser parser;
  // The value names are what make these options take an argument; without one, QCommandLineOption
  // would be a plain switch. The descriptions stay empty because the help text is kUsage.
  const QCommandLineOption exeOption("exe", "", "EXE"), payloadOption("payload", "", "DIR"),
      archiveOption("archive", "", "FILE"), configOption("config", "", "JSON"), outOption("out", "", "OUT"),
      needOption("need-space", "", "BYTES"), flagsOption("flags", "", "0..7");
  parser.addOptions({exeOption, payloadOption, archiveOption, configOption, outOption, needOption, flagsOption});
  // parse() skips its first entry as the program name, so a word is put in front to keep the first
  // real option. Unlike process(), it returns on an error, which lets usage() choose the exit
  // status.
  if (!parser.parse(QStringList{"make"} + args)) return usage(parser.errorText());
  if (!parser.positionalArguments().isEmpty()) return usage("unexpected argument '" + parser.positionalArguments()[0] + "'");
  const QString exe = parser.value(exeOption), payload = parser.value(payloadOption),
                archiveFile = parser.value(archiveOption), configFile = parser.value(configOption),
                out = parser.value(outOption);
  // -1 stands for "not given". The option accepts numbers from 0 up, so an explicit 0 is kept and
  // not replaced by a computed size.
  qint64 needSpace = -1;
  int flags = 3;
  long long n = 0;
  if (parser.isSet(needOption)) {
    if (!nr::tool::parseNumber(parser.value(needOption).toStdString(), 0, INT64_MAX, n))
      return usage("--need-space: expected a number of bytes, got '" + parser.value(needOption) + "'");
    needSpace = n;
  }
  if (parser.isSet(flagsOption)) {
    if (!nr::tool::parseNumber(parser.value(flagsOption).toStdString(), 0, 7, n))
      return usage("--flags: expected a number from 0 to 7, got '" + parser.value(flagsOption) + "'");
    flags = int(n);
  }
  if (exe.isEmpty() || out.isEmpty() || configFile.isEmpty())
    return usage("make needs --exe, --config and --out");
  // The two are equal when both are missing or both are given, and either case is refused.
  if (payload.isEmpty() == archiveFile.isEmpty()) return usage("make needs one of --payload and --archive");
  // Checked ahead of the slow packing step, so that a bad path is reported at once with its
  // reason. The archive is empty when a payload folder is used, hence the skip.
  for (const QString& input : {exe, configFile, archiveFile}) {
    if (input.isEmpty()) continue;
    const std::string why = nr::tool::unreadableFile(input.toStdString());
    if (!why.empty()) return fail(input + ": " + QString::fromStdString(why));
  }
  if (!payload.isEmpty() && !QFileInfo(payload).isDir()) return fail(payload + ": no such folder");

  QByteArray program, archive, json;
  if (!readFile(exe, &program)) return fail("cannot read " + exe);
  if (!readFile(configFile, &json)) return fail("cannot read " + configFile);
  QJsonParseError parseError{};
  const QJsonDocument doc = nr::platform::parseQJsonBounded(json, &parseError);
  // Valid JSON is not enough: an array at the top level is refused here as well as text that does
  // not parse.
  if (!doc.isObject()) return fail(configFile + " does not hold a JSON object: " + parseError.errorString());
  if (!payload.isEmpty()) {
    // The temporary folder is deleted at the end of this block, so the archive has to be read into
    // memory before then.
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
  // Reached unset only with --archive, where no folder is there to measure. The size of the
  // archive itself then serves, which is the packed and not the unpacked size.
  if (needSpace < 0) needSpace = archive.size();

  // The enciphered text is Base64 and so plain ASCII; its byte count, stored in the trailer,
  // equals its character count.
  const QByteArray text = InstallerConfig::CipherText(doc.toJson(QJsonDocument::Compact), flags).toLatin1();
  QByteArray data = program;
  data.append(QByteArray(8, '\0'));
  // Taken after the padding, so it is the position of the archive's first byte from the start of
  // the file. A program of 4096 bytes gives 4104.
  const qint64 offset = data.size();
  data.append(archive);
  data.append(QByteArray(8, '\0'));
  // Five 64-bit numbers make a trailer of 40 bytes, and their order is part of the format. With a
  // program of 4096 bytes and an archive of 200, the archive runs from 4104 to 4304, the trailer
  // starts at 4312 and the text at 4352.
  appendInt64(data, kTrailerCookie);
  appendInt64(data, needSpace);
  appendInt64(data, archive.size());
  appendInt64(data, offset);
  appendInt64(data, text.size());
  data.append(text);

  // QSaveFile writes to a temporary file and puts it in place on commit(), so a failed write does
  // not leave half an installer under the final name.
  QSaveFile file(out);
  if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit())
    return fail("cannot write " + out);
  // Carries over the program's mode, such as its execute bits, since the new file does not get
  // them by itself. Owner read and write are added so that a read-only program does not give an
  // OUT its owner cannot rewrite.
  QFile::setPermissions(out, QFileInfo(exe).permissions() | QFile::ReadOwner | QFile::WriteOwner);
  std::printf("nr-pack: wrote %s (archive %lld bytes at %lld, need space %lld, text %lld bytes)\n", qPrintable(out),
              static_cast<long long>(archive.size()), static_cast<long long>(offset),
              static_cast<long long>(needSpace), static_cast<long long>(text.size()));
  return 0;
}

// Serves both commands: with archive set it goes on to pack the folder after the list is signed.
// The list must be complete and signed before packing, because the archive takes the folder as it
// stands at that moment.
int list(const QStringList& args, bool archive) {
  QCommandLineParser parser;
  const QCommandLineOption folderOption("folder", "", "DIR"), versionOption("version", "", "V"),
      keyOption("key", "", "KEY"), certOption("cert", "", "CHAIN"), outOption("out", "", "OUT"),
      levelOption("level", "", "0..9");
  parser.addOptions({folderOption, versionOption, keyOption, certOption});
  // Registered for "update" alone, so "list" rejects --out and --level as unknown options.
  if (archive) parser.addOptions({outOption, levelOption});
  const QString command = archive ? "update" : "list";
  if (!parser.parse(QStringList{command} + args)) return usage(parser.errorText());
  if (!parser.positionalArguments().isEmpty()) return usage("unexpected argument '" + parser.positionalArguments()[0] + "'");
  const QString folder = parser.value(folderOption), version = parser.value(versionOption),
                keyFile = parser.value(keyOption), certFile = parser.value(certOption);
  if (folder.isEmpty() || version.isEmpty() || keyFile.isEmpty() || certFile.isEmpty() ||
      (archive && parser.value(outOption).isEmpty()))
    return usage(command + " needs --folder, --version, --key, --cert" + (archive ? " and --out" : ""));
  // Stays -1 when --level is absent, which makeArchive() takes as 7-Zip's default.
  long long level = -1;
  if (archive && parser.isSet(levelOption) && !nr::tool::parseNumber(parser.value(levelOption).toStdString(), 0, 9, level))
    return usage("--level: expected a number from 0 to 9, got '" + parser.value(levelOption) + "'");
  if (!QFileInfo(folder).isDir()) return fail(folder + ": no such folder");
  QByteArray key, cert;
  // Both files are read before the folder is touched, so a wrong key path does not leave a new,
  // unsigned list behind.
  if (!readFile(keyFile, &key) || !readFile(certFile, &cert)) return fail("cannot read " + keyFile + " or " + certFile);
  namespace cs = nr::platform::codesign;
  cs::PackageList files;
  std::string error;
  // The functions below take byte paths, so the name is converted with the encoding Qt uses for
  // file names.
  const std::string dir = QFile::encodeName(folder).toStdString();
  if (!cs::makePackageList(dir, version.toStdString(), files, error)) return fail(QString::fromStdString(error));
  const std::string path = dir + "/" + cs::kPackageListName;
  int code = 0;
  // Replaces the list of an earlier run, and with it the content that signature covered; the
  // signing step below must therefore follow each write.
  if (!nr::platform::writeFileWhole(path, cs::packageListText(files), 0644, code))
    return fail(QStringLiteral("cannot write %1: %2").arg(QString::fromStdString(path), QString::fromLocal8Bit(std::strerror(code))));
  if (!cs::signFile(path, key.toStdString(), cert.toStdString(), error))
    return fail(QString::fromStdString(path + ": " + error));
  std::printf("nr-pack: listed %zu files of version %s in %s\n", files.files.size(), qPrintable(version), path.c_str());
  if (!archive) return 0;
  const QString out = parser.value(outOption);
  // 7-Zip's "a" command adds to an archive that already exists, so files since removed from the
  // folder would stay in an old OUT.
  QFile::remove(out);
  QString why;
  if (!makeArchive(folder, out, &why, int(level))) return fail(why);
  std::printf("nr-pack: wrote %s\n", qPrintable(out));
  return 0;
}

// Turns the configuration back into JSON for display. It shows the values as the reader holds
// them, not the original text: a Channel given as the number 1 comes back as the string "1". A
// field left out here would be missing from the output of inspect without any error.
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

// A missing trailer stops at once with an error, while a trailer whose configuration could not be
// read is still printed in full. That second case also returns 1, so scripts can rely on the
// status and people still see the numbers.
int inspect(const QString& path) {
  const std::string why = nr::tool::unreadableFile(path.toStdString());
  if (!why.empty()) return fail(path + ": " + QString::fromStdString(why));
  const AppendedData d = ReadAppendedData(path);
  if (!d.trailerFound) return fail(path + ": no installer trailer in its last mebibyte");
  std::printf("trailer offset: %lld\nneed space: %lld\narchive size: %lld\narchive offset: %lld\ntext length: %lld\n",
              static_cast<long long>(d.trailerOffset), static_cast<long long>(d.needSpace),
              static_cast<long long>(d.archiveSize), static_cast<long long>(d.compressDatapos),
              static_cast<long long>(d.textLength));
  if (!d.refusal.isEmpty()) std::printf("refused: %s\n", qPrintable(d.refusal));
  // The indented JSON ends with its own newline, so the format adds none. The temporary byte array
  // lives until printf() returns, which keeps the pointer valid.
  std::printf("configuration: %s\n%s", d.configRead ? "read" : "none (defaults)",
              QJsonDocument(configJson(d.config)).toJson(QJsonDocument::Indented).constData());
  return d.configRead ? 0 : 1;
}

// Runs the real make() and list() on small files and reads the results back. Each step is joined
// to ok with &&, so after the first failure the later ones are skipped and do not work on files
// that were never made.
bool selfCheck() {
  QTemporaryDir tmp(QString::fromLocal8Bit(qgetenv("NR_PLATFORM_ROOT")) + "/pack-XXXXXX");
  bool ok = QDir().mkpath(QString::fromLocal8Bit(qgetenv("NR_PLATFORM_ROOT"))) && tmp.isValid();
  if (ok) {
    QDir().mkpath(tmp.filePath("payload/1.0.0.0"));
    QFile f(tmp.filePath("payload/1.0.0.0/readme.txt"));
    ok = f.open(QIODevice::WriteOnly) && f.write("nr-pack self-check\n") > 0;
    f.close();
    QFile exe(tmp.filePath("setup.exe"));
    // The size is fixed because the check on the archive's offset below depends on it.
    ok = ok && exe.open(QIODevice::WriteOnly) && exe.write(QByteArray(4096, 'x')) == 4096;
    exe.close();
    QFile config(tmp.filePath("config.json"));
    ok = ok && config.open(QIODevice::WriteOnly) &&
         config.write(R"({"ProductName":"QLT","Channel":1,"SupportLanguage":["zh-cn","en-us"]})") > 0;
    config.close();
  }
  // Flags 7 is 1 + 2 + 4, so compression and both checksums are exercised in one pass.
  ok = ok && make({"--exe", tmp.filePath("setup.exe"), "--payload", tmp.filePath("payload"), "--config",
                   tmp.filePath("config.json"), "--out", tmp.filePath("out.exe"), "--flags", "7"}) == 0;
  if (ok) {
    const AppendedData d = ReadAppendedData(tmp.filePath("out.exe"));
    QFile out(tmp.filePath("out.exe"));
    // Channel goes in as a number and must come out as text. The archive must begin at 4096 + 8 =
    // 4104, and the six bytes found there must be the 7z signature, which shows that the offset
    // points at the archive itself and not at the padding.
    ok = d.configRead && d.config.ProductName == "QLT" && d.config.Channel == "1" &&
         d.config.SupportLanguage == QStringList({"zh-cn", "en-us"}) && d.compressDatapos == 4096 + 8 &&
         out.open(QIODevice::ReadOnly) && out.seek(d.compressDatapos) &&
         out.read(6) == QByteArray("7z\xBC\xAF\x27\x1C", 6);
  }
  // A package list of the payload, signed with a fresh key: it reads back
  // as written and carries a signature (of a root this machine does not trust).
  namespace cs = nr::platform::codesign;
  cs::KeyAndCertificate root, signer;
  std::string error;
  ok = ok && cs::makeRootCertificate({"Self-Check Root", "", -3600, 86400}, root, error) &&
       cs::makeSigningCertificate(root, {"Self-Check Signer", "", -3600, 86400}, signer, error);
  QFile key(tmp.filePath("key.pem")), cert(tmp.filePath("cert.pem"));
  ok = ok && key.open(QIODevice::WriteOnly) && key.write(signer.privateKeyPem.c_str()) > 0 &&
       cert.open(QIODevice::WriteOnly) && cert.write(signer.certificatePem.c_str()) > 0;
  // Closing flushes Qt's write buffers; list() opens both files by name and would otherwise read
  // them short.
  key.close();
  cert.close();
  ok = ok && list({"--folder", tmp.filePath("payload"), "--version", "1.0.0.0", "--key", key.fileName(), "--cert",
                   cert.fileName()}, false) == 0;
  cs::PackageList files, back;
  // By now package.files lies in the folder too, yet exactly one file is expected: the list does
  // not count itself. Listing a folder again therefore gives the same entries. The text form is
  // then parsed and compared, so writer and parser are checked against each other.
  ok = ok && cs::makePackageList(QFile::encodeName(tmp.filePath("payload")).toStdString(), "1.0.0.0", files, error) &&
       files.files.size() == 1 && files.files[0].first == "1.0.0.0/readme.txt" &&
       cs::parsePackageList(cs::packageListText(files), back, error) && back.files == files.files &&
       cs::verifyFile(QFile::encodeName(tmp.filePath("payload/package.files")).toStdString()).status == cs::kUntrustedRoot;
  return ok;
}

}  // namespace

// The application object comes first because the arguments are taken from it, already decoded to
// QString. takeFirst() removes the command word, so each handler sees only what follows it.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList args = app.arguments().mid(1);
  if (args.isEmpty()) return usage("no command");
  const QString command = args.takeFirst();
  if (command == "--help" || command == "-h") return nr::tool::help(kUsage);
  if (command == "make") return make(args);
  if (command == "inspect") return args.size() == 1 ? inspect(args[0]) : usage("inspect takes one FILE");
  if (command == "list") return list(args, false);
  if (command == "update") return list(args, true);
  if (command == "--self-check")
    return args.isEmpty() ? nr::tool::runSelfCheck("nr-pack", selfCheck) : usage("--self-check takes no other argument");
  return usage("unknown command '" + command + "'");
}
