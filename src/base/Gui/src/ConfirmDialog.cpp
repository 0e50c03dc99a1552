/*
 * Builds the question dialog from its form and ties OK to accept and Cancel to reject. The
 * constructor fills in standard texts, after which callers may set their own through the setters;
 * widgets absent from the form are skipped.
 */
#include "Gui/ConfirmDialog.h"

#include "Base/LanguageManager.h"
#include "FitText.h"
#include "Translate.h"

#include <QLabel>
#include <QPushButton>

namespace Nerith::Gui {

ConfirmDialog::ConfirmDialog(QWidget* parent) : UiKit::BaseDialog(parent, 1) {
  m_languageListener = std::make_shared<Base::LanguageListener>([this] { updateUiLanguage(); });
  Common::HeapSingleton<Base::LanguageManager>::getInstance().addUpdateListener(m_languageListener);
  initUi();
  updateUiLanguage();
}

ConfirmDialog::~ConfirmDialog() { m_languageListener.reset(); }

void ConfirmDialog::initUi() {
  setupUi(QStringLiteral(":gui/forms/ConfirmDialog.ui"));
  setResizeable(false);
  setHasMaxSysButton(false);
  setHasMinSysButton(false);
  m_btnOk = findChild<QPushButton*>(QStringLiteral("btnOk"));
  if (m_btnOk) connect(m_btnOk, &QPushButton::clicked, this, &ConfirmDialog::accept);
  m_btnCancel = findChild<QPushButton*>(QStringLiteral("btnCancel"));
  if (m_btnCancel) connect(m_btnCancel, &QPushButton::clicked, this, &ConfirmDialog::reject);
  m_text = findChild<QLabel*>(QStringLiteral("textBrowser"));
}

// Runs at construction and on each language change, writing the standard title and captions; the
// message text is not touched.
void ConfirmDialog::updateUiLanguage() {
  setWindowTitle(translate("title_tip"), TitleLabel);
  if (m_btnOk) m_btnOk->setText(translate("button_ok"));
  if (m_btnCancel) m_btnCancel->setText(translate("button_cancel"));
}

void ConfirmDialog::setText(QString title, QString text) {
  setWindowTitle(title, TitleLabel);
  if (m_text) m_text->setText(text);
  // Before the dialog is shown, showEvent does the growing, so the text may be set at any time.
  if (isVisible()) growToText(this);
}

void ConfirmDialog::setBtnOkText(QString text) {
  if (m_btnOk) m_btnOk->setText(text);
}

void ConfirmDialog::setBtnCancelText(QString text) {
  if (m_btnCancel) m_btnCancel->setText(text);
}

void ConfirmDialog::showOnlyBtnOk(bool only) {
  // Hiding Cancel leaves its connection in place, so it can be shown again.
  if (m_btnCancel) m_btnCancel->setVisible(!only);
}

void ConfirmDialog::setEnableParentMask(bool) {}

void ConfirmDialog::showEvent(QShowEvent* event) {
  UiKit::BaseDialog::showEvent(event);
  growToText(this);
}

}  // namespace Nerith::Gui
