/*
 * Shows a title and a text either blocking or not. Both ways run Prepare(), then centre the box,
 * then show it through FramelessWindow, which puts up the mask when it is enabled. Centring must
 * follow Prepare(), because SetContent() resizes the box and the position is worked out from its
 * size.
 */
#include "DlgMessageBox.h"

#include "ui_DlgMessageBox.h"

#include "nrplatform/MessageBoxLog.h"

#include <QDesktopServices>
#include <QUrl>

DlgMessageBox::DlgMessageBox(QWidget* parent, bool mask) : FramelessWindow(parent), ui(new Ui::DlgMessageBox) {
  ui->setupUi(this);
  setWindowTitle(QCoreApplication::translate("DlgMessageBox", "title_tip"));
  SetMaskVisible(mask);
  connect(ui->textBrowser, &QLabel::linkActivated, this,
          [](const QString& link) { QDesktopServices::openUrl(QUrl(link, QUrl::TolerantMode)); });
}

DlgMessageBox::~DlgMessageBox() { delete ui; }

void DlgMessageBox::Prepare(const QString& title, const QString& text, bool showCancel) {
  // Under test every box is written to the message-box log; it still waits
  // for its answer.
  nr::platform::recordMessageBox(title.toStdString(), text.toStdString());
  // The parent may be a page inside a window, so its top-level window is the one to bring back;
  // the box is placed relative to the parent and should not appear over a minimised one.
  QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
  if (owner && (owner->isMinimized() || owner->isHidden())) {
    owner->raise();
    owner->activateWindow();
    owner->showNormal();
  }
  ui->btnCancel->setVisible(showCancel);
  SetContent(title, text);
}

int DlgMessageBox::ExecMessage(const QString& title, const QString& text, bool showCancel) {
  Prepare(title, text, showCancel);
  MoveToParentCenter();
  return exec();
}

void DlgMessageBox::OpenMessage(const QString& title, const QString& text, bool showCancel) {
  Prepare(title, text, showCancel);
  // show() alone would leave the other windows usable.
  setModal(true);
  MoveToParentCenter();
  show();
}

void DlgMessageBox::SetContent(const QString& title, const QString& text) {
  ui->labelTitle->setText(title);
  ui->textBrowser->setText(text);
  adjustSize();
}

void DlgMessageBox::SetOkText(const QString& text) { ui->btnOk->setText(text); }

void DlgMessageBox::SetCancelText(const QString& text) { ui->btnCancel->setText(text); }
