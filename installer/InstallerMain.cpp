/*
 * Runs the installer from process start to exit code. RunInstaller sets the scaling options, has
 * the manager create the application object, redirects logging when --debug is given, derives the
 * launcher's arguments and the install source from the command line, then shows the window and
 * runs the event loop. Order matters at both ends: scaling has to be set before the application
 * object exists, and widgets have to be deleted before it goes.
 */
#include "InstallerMain.h"

#include "DataCenter.h"
#include "InstallerAppManager.h"
#include "nrplatform/BoundedJsonQt.h"
#include "nrplatform/OutsideText.h"

#include <QApplication>
#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QTextCodec>
#include <QTextStream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QTextStream* g_logStream = nullptr;
QMutex g_logMutex;

// One whole line per message, also when several threads log at once; a
// message (it may hold a server's text) is escaped to one line and bounded.
void debugMessageHandler(QtMsgType, const QMessageLogContext&, const QString& msg) {
  const QByteArray text = msg.toUtf8();
  const std::string line = nr::platform::escapeOutside(std::string_view(text.constData(), size_t(text.size())));
  QMutexLocker lock(&g_logMutex);
  // The handler is installed even when the log could not be opened; messages are dropped then.
  if (!g_logStream) return;
  g_logStream->setCodec("UTF-8");
  *g_logStream << QString::fromStdString(line) << Qt::endl;
  g_logStream->flush();
}

// The debug log is the user's own (0600), never a file a link leads to.
int openDebugLog(const char* name) {
  const int fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // The 0600 above applies only to a newly created file. The user's existing file with mode 0644
  // is narrowed here: 0644 & 077 is not 0, so it gets 0644 & 0700 = 0600.
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid == ::getuid() && (st.st_mode & 077) != 0)
    ::fchmod(fd, st.st_mode & 0700);
  return fd;
}
}  // namespace

QStringList LauncherArguments(const QStringList& arguments) {
  QStringList list = arguments;
  // removeFirst() requires a list that is not empty.
  if (!list.isEmpty()) list.removeFirst();
  list << QStringLiteral("--jump=installer");
  return list;
}

// The first "--data=" argument decides, even when its JSON is unusable; later ones are not read. A
// slug "ab_cd_ef" gives "ab_update", and "ab" without an underscore gives the same.
QString SourceFromDataArgument(const QStringList& arguments) {
  static const QString prefix = QStringLiteral("--data=");
  for (const QString& argument : arguments) {
    if (!argument.startsWith(prefix)) continue;
    const QJsonDocument doc = nr::platform::parseQJsonBounded(argument.mid(prefix.size()).toUtf8());
    const QJsonObject object = doc.isNull() ? QJsonObject() : doc.object();
    if (!object.contains(QStringLiteral("game_slug"))) return QString();
    const QString slug = object.value(QStringLiteral("game_slug")).toVariant().toString();
    return QStringLiteral("%1_update").arg(slug.split(QLatin1Char('_')).first());
  }
  return QString();
}

int RunInstaller(int argc, char** argv) {
  qputenv("QT_SCALE_FACTOR", "1.000000001");
  QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
  QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

  const InstallerConfig config = DataCenter::instance()->config;
  InstallerAppManager* manager = InstallerAppManager::instance();
  QApplication* app = manager->CreateApplication(argc, argv, config.InstallerSingleId);
  if (!app) return 0;

  if (QCoreApplication::arguments().contains(QStringLiteral("--debug"))) {
    // Lives until the process ends.
    auto* file = new QFile();
    const int fd = openDebugLog("output.txt");
    if (fd >= 0 && file->open(fd, QIODevice::WriteOnly | QIODevice::Append, QFileDevice::AutoCloseHandle)) {
      QMutexLocker lock(&g_logMutex);
      g_logStream = new QTextStream(file);
    }
    qInstallMessageHandler(debugMessageHandler);
  }

  const QStringList params = LauncherArguments(QCoreApplication::arguments());
  const QString source = SourceFromDataArgument(params);
  if (!source.isEmpty()) DataCenter::instance()->source = source;

  QApplication::setQuitOnLastWindowClosed(true);
  QCoreApplication::setOrganizationName(config.CompanyName);
  QCoreApplication::setApplicationName(config.ProductName);

  int result = 0;
  if (manager->Init()) {
    manager->ShowMainWindow();
    manager->SetAppParams(params);
    qDebug() << "app params: " << params;
    result = QApplication::exec();
    // onExitApp may have released everything already; this call then finds null pointers. With
    // exec() over, no event loop handles the deferred deletes, so they are sent by hand while the
    // application object still exists. The manager's destructor, run later, finds no application
    // object and skips its own release.
    manager->ReleaseApp();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete app;
  }
  return result;
}
