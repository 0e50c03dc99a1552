/*
 * Builds a window from a Qt form, looks up its widgets by name and shows progress or an error
 * message in them. The constructor registers the resources, finds the widgets and then sets the
 * translated button text; a language change repeats only that last step. The full progress text is
 * kept apart from the label, so a resize or a font or style change can shorten it afresh. Clicks
 * and close requests leave as signals.
 */
#include "Window/NRUpdaterWindow.h"

#include "Base/LanguageManager.h"
#include "Common/MultiLang.h"
#include "Common/Singleton.h"

#include <QCloseEvent>
#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>

#include <algorithm>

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
  // A name missing from the form leaves a null pointer, so later uses check their pointer first.
  m_stackedWidget = findChild<QStackedWidget*>(QStringLiteral("stackedWidget"));
  m_pageProgress = findChild<QWidget*>(QStringLiteral("pageProgress"));
  m_pageError = findChild<QWidget*>(QStringLiteral("pageError"));
  m_lblProgressTip = findChild<QLabel*>(QStringLiteral("lblProgressTip"));
  if (m_lblProgressTip) m_lblProgressTip->installEventFilter(this);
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
  // Paints at once instead of waiting for the event loop, so the bar moves even while the UI
  // thread is busy.
  m_progressBar->repaint();
}

void NRUpdaterWindow::showProgressPage(const QString& text) {
  if (m_stackedWidget && m_pageProgress) m_stackedWidget->setCurrentWidget(m_pageProgress);
  setProgressText(text);
}

void NRUpdaterWindow::setProgressText(const QString& text) {
  m_progressText = text;
  fitProgressTip();
}

void NRUpdaterWindow::fitProgressTip() {
  if (!m_lblProgressTip) return;
  const QFontMetrics metrics(m_lblProgressTip->font());
  const int height = std::max(22, metrics.height());
  // setFixedHeight can resize the label, which leads back here through eventFilter; the comparison
  // ends that round. A font 16 pixels high gives 22, one of 30 gives 30.
  if (m_lblProgressTip->minimumHeight() != height) m_lblProgressTip->setFixedHeight(height);
  const int width = m_lblProgressTip->contentsRect().width();
  const bool fits = metrics.horizontalAdvance(m_progressText) <= width;
  // Each try elides the full text again, 8 pixels narrower: a 400-pixel label gets 400, 392, 384
  // and so on. If none fits, the last try stays.
  QString shown = m_progressText;
  // Eliding leaves out letter spacing: narrow until the line really fits.
  for (int room = width; !fits && room > 0 && metrics.horizontalAdvance(shown) > width; room -= 8)
    shown = metrics.elidedText(m_progressText, Qt::ElideRight, room);
  m_lblProgressTip->setText(shown);
  m_lblProgressTip->setToolTip(fits ? QString() : m_progressText);
}

bool NRUpdaterWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_lblProgressTip) {
    const QEvent::Type type = event->type();
    if (type == QEvent::Resize || type == QEvent::FontChange || type == QEvent::StyleChange || type == QEvent::Show)
      fitProgressTip();
  }
  // The label's events are only watched here, so they still go on to the base class.
  return UiKit::BaseWindow::eventFilter(watched, event);
}

void NRUpdaterWindow::showErrorPage(const QString& message) {
  if (m_stackedWidget && m_pageError) m_stackedWidget->setCurrentWidget(m_pageError);
  if (m_lblMsgText) m_lblMsgText->setText(message);
  // Also brings a hidden or minimized window back on screen.
  showNormal();
}

// Ignoring the event keeps the window open even when code calls close().
void NRUpdaterWindow::closeEvent(QCloseEvent* event) {
  emit closeClicked();
  event->ignore();
}

}  // namespace Nerith
