/*
 * Sets up the installer's user interface around one process-wide manager and takes it down again.
 * Init loads language and style sheets, ShowMainWindow builds the window when there is none and
 * connects its exit and language signals to the manager, and a language change goes through
 * InstallTranslator before the window's texts are renewed. ReleaseApp gives up window and reporter
 * and clears their pointers, so it may run more than once.
 */
#include "InstallerAppManager.h"

#include "DataCenter.h"
#include "InstallerRegistry.h"
#include "LanguageOperator.h"
#include "MainWindow.h"
#include "Reporter.h"
#include "StyleTable.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QMutex>
#include <QTranslator>

#include <atomic>
#include <memory>

namespace {
std::atomic<InstallerAppManager*> g_manager{nullptr};
QMutex g_managerMutex;

// Its static object in instance() deletes the manager at process exit, when the application object
// may already be gone; the manager's destructor checks for that.
struct ManagerDeleter {
  ~ManagerDeleter() { delete g_manager.load(); }
};
}  // namespace

// The first read takes no lock; its acquire pairs with the release store, so a thread that sees
// the pointer also sees the finished object. The second read, under the mutex, keeps two threads
// from each creating one.
InstallerAppManager* InstallerAppManager::instance() {
  InstallerAppManager* m = g_manager.load(std::memory_order_acquire);
  if (m) return m;
  QMutexLocker lock(&g_managerMutex);
  m = g_manager.load(std::memory_order_relaxed);
  if (!m) {
    static ManagerDeleter deleter;
    m = new InstallerAppManager();
    g_manager.store(m, std::memory_order_release);
  }
  return m;
}

InstallerAppManager::~InstallerAppManager() {
  // After the application object is gone no widget may be deleted; the
  // process is ending then anyway.
  if (QCoreApplication::instance()) ReleaseApp();
  mainWindow = nullptr;
  reporter = nullptr;
}

Reporter* InstallerAppManager::GetReporter() {
  if (!reporter) reporter = new Reporter(this);
  return reporter;
}

// Without a window the parameters are dropped, so this has to come after ShowMainWindow.
void InstallerAppManager::SetAppParams(const QStringList& params) {
  if (mainWindow) mainWindow->launchArguments = params;
}

bool InstallerAppManager::Init() {
  const bool ok = InitApp();
  if (ok) qInfo().noquote() << QFileInfo(QCoreApplication::applicationFilePath()).fileName() + " init success";
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/icon/game.ico")));
  return ok;
}

// A style sheet that cannot be opened is passed over: the result is true either way.
bool InstallerAppManager::InitApp() {
  InitLanguage();
  QFile css(QStringLiteral(":/qss/app.css"));
  if (css.open(QIODevice::ReadOnly)) {
    QByteArray text = css.readAll();
    const int zero = text.indexOf('\0');
    if (zero >= 0) text.truncate(zero);
    qApp->setStyleSheet(QString::fromUtf8(text));
    css.close();
  }
  StyleTable::instance()->LoadCss();
  return true;
}

void InstallerAppManager::InstallTranslator(const QString& langMark) {
  // Only one translator of the manager is ever installed.
  if (translator) {
    QCoreApplication::removeTranslator(translator);
    delete translator;
  }
  translator = new QTranslator(this);
  LanguageOperator* op = DataCenter::instance()->GetLanguageOperator();
  op->InitTranslator(translator, langMark);
  QCoreApplication::installTranslator(translator);
  QApplication::setFont(op->GetLanguageFont());
  // Looked up only after the new translator is installed, otherwise both texts would keep the
  // former language.
  runningMessage = QCoreApplication::translate("InstallerAppManager", "message_installer_is_running");
  runningTitle = QCoreApplication::translate("InstallerAppManager", "title_tip");
}

void InstallerAppManager::InitLanguage() {
  // The language an earlier installation stored under its uninstall key.
  InstallTranslator(InstallerRegistry::GetInstalledLanguage());
}

void InstallerAppManager::ShowMainWindow() {
  if (!mainWindow) {
    mainWindow = new MainWindow();
    InitLanguage();
    mainWindow->RetranslateTexts();
    connect(mainWindow, &MainWindow::exitApp, this, &InstallerAppManager::onExitApp);
    connect(mainWindow, &MainWindow::changeLanguage, this, &InstallerAppManager::updateLanguage);
  }
  mainWindow->show();
}

void InstallerAppManager::updateLanguage(const QString& langMark) {
  InstallTranslator(langMark);
  if (mainWindow) mainWindow->RetranslateTexts();
}

void InstallerAppManager::onSingleReceivedAppMessage(const QString& msg) {
  if (msg != QLatin1String("raise_window_noop")) return;
  if (!mainWindow) return;
  mainWindow->setWindowState(mainWindow->windowState() & ~Qt::WindowMinimized);
  // Changing the flags hides a shown window in Qt, so each change is followed by its own show().
  // Stay-on-top is set only briefly, to bring the window forward.
  mainWindow->setWindowFlags(mainWindow->windowFlags() | Qt::WindowStaysOnTopHint);
  mainWindow->show();
  mainWindow->setWindowFlags(mainWindow->windowFlags() & ~Qt::WindowStaysOnTopHint);
  mainWindow->show();
  mainWindow->ShowMessage(runningTitle, runningMessage);
}

void InstallerAppManager::onExitApp() {
  qInfo().noquote() << QFileInfo(QCoreApplication::applicationFilePath()).fileName() + " quit";
  ReleaseApp();
  if (QCoreApplication::instance()) QCoreApplication::quit();
}

// Uses deleteLater because onExitApp can run inside a signal of the window, which must outlive
// that call.
void InstallerAppManager::ReleaseApp() {
  if (mainWindow) {
    mainWindow->deleteLater();
    mainWindow = nullptr;
  }
  if (reporter) {
    reporter->deleteLater();
    reporter = nullptr;
  }
}
