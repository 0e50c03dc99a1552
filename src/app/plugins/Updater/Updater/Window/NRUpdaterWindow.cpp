#include "Window/NRUpdaterWindow.h"

#include "Base/LanguageManager.h"
#include "Common/MultiLang.h"
#include "Common/Singleton.h"

#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>

// The updater's resources live in a static library: registered on first use.
static void initUpdaterResources() { Q_INIT_RESOURCE(updater); }

namespace Nerith {

NRUpdaterWindow::NRUpdaterWindow(QWidget* parent) : UiKit::BaseWindow(parent, {}, 1) {
  initUpdaterResources();
  m_languageListener = std::make_shared<Base::LanguageListener>([this] { updateUiLanguage(); });
  Common::HeapSingleton<Base::LanguageManager>::getInstance().addUpdateListener(m_languageListener);
  initUi();
  updateUiLanguage();
}

NRUpdaterWindow::~NRUpdaterWindow() { m_languageListener.reset(); }

void NRUpdaterWindow::initUi() {
  setupUi(QStringLiteral(":updater/forms/NRUpdaterWindow.ui"));
  setResizeable(false);
  setHasMaxSysButton(false);
  setHasMinSysButton(true);
  setFixedSize(800, 480);
  m_stackedWidget = findChild<QStackedWidget*>(QStringLiteral("stackedWidget"));
  m_pageProgress = findChild<QWidget*>(QStringLiteral("pageProgress"));
  m_pageError = findChild<QWidget*>(QStringLiteral("pageError"));
  m_lblProgressTip = findChild<QLabel*>(QStringLiteral("lblProgressTip"));
  m_progressBar = findChild<QProgressBar*>(QStringLiteral("progressBar"));
  m_lblMsgText = findChild<QLabel*>(QStringLiteral("lblMsgText"));
  m_btnRedo = findChild<QPushButton*>(QStringLiteral("btnRedo"));
  if (m_btnRedo) connect(m_btnRedo, &QPushButton::clicked, this, &NRUpdaterWindow::btnRedoClicked);
  setBackgroundBorderImage(QStringLiteral(":/updater/images/updateBG.png"), 0, 0, 0, 0);
  setWindowMaskColor(kMaskColor);
}

void NRUpdaterWindow::updateUiLanguage() {
  if (m_btnRedo)
    m_btnRedo->setText(QString::fromStdString(
        Common::StackSingleton<Common::MultiLang>::getInstance().translateText("button_redo")));
}

void NRUpdaterWindow::setProgress(int value) {
  if (!m_progressBar) return;
  m_progressBar->setValue(value);
  m_progressBar->repaint();
}

void NRUpdaterWindow::showProgressPage(const QString& text) {
  if (m_stackedWidget && m_pageProgress) m_stackedWidget->setCurrentWidget(m_pageProgress);
  setProgressText(text);
}

void NRUpdaterWindow::setProgressText(const QString& text) {
  if (m_lblProgressTip) m_lblProgressTip->setText(text);
}

void NRUpdaterWindow::showErrorPage(const QString& message) {
  if (m_stackedWidget && m_pageError) m_stackedWidget->setCurrentWidget(m_pageError);
  if (m_lblMsgText) m_lblMsgText->setText(message);
  showNormal();
}

void NRUpdaterWindow::closeEvent(QCloseEvent* event) {
  emit closeClicked();
  event->ignore();
}

}  // namespace Nerith
