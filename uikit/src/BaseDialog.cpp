#include "UiKit/BaseDialog.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QHideEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QtGlobal>

namespace UiKit {

BaseDialog::BaseDialog(QWidget* parent, int form) : BaseWindow(parent, {}, form) { setEnableDrag(false); }

BaseDialog::~BaseDialog() {
  if (m_modalLoop) m_modalLoop->exit(0);
}

int BaseDialog::doModal() {
  if (m_modalLoop) {
    qWarning("QDialog::exec: Recursive call detected");
    return -1;
  }
  const bool deleteOnClose = testAttribute(Qt::WA_DeleteOnClose);
  setAttribute(Qt::WA_DeleteOnClose, false);
  const bool showModal = testAttribute(Qt::WA_ShowModal);
  setAttribute(Qt::WA_ShowModal, true);
  m_result = 0;
  show();

  QPointer<BaseDialog> guard(this);
  {
    QEventLoop loop;
    m_modalLoop = &loop;
    loop.exec(QEventLoop::DialogExec);
    if (guard) m_modalLoop = nullptr;
  }
  if (!guard) return 0;

  setAttribute(Qt::WA_ShowModal, showModal);
  const int answer = m_result;
  if (deleteOnClose) delete this;
  return answer;
}

void BaseDialog::open() {
  if (windowModality() != Qt::WindowModal) setWindowModality(Qt::WindowModal);
  show();
}

// The loop ends in closeEvent, once the close has gone through.
void BaseDialog::accept() {
  m_result = 1;
  emit accepted();
  close();
}

void BaseDialog::reject() {
  m_result = 0;
  emit rejected();
  close();
}

void BaseDialog::onSysbtnCloseClicked() { reject(); }

void BaseDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Enter)
    accept();
  else if (event->key() == Qt::Key_Escape)
    reject();
  BaseWindow::keyPressEvent(event);
}

void BaseDialog::closeEvent(QCloseEvent* event) {
  BaseWindow::closeEvent(event);
  // A refused close leaves the dialog running; a hide-on-close counts as
  // closed.
  if (m_modalLoop && (event->isAccepted() || isHidden())) m_modalLoop->exit(0);
}

// No loop runs on for a dialog nobody sees. A minimised window's hide comes
// from the window system and leaves the loop running.
void BaseDialog::hideEvent(QHideEvent* event) {
  BaseWindow::hideEvent(event);
  if (m_modalLoop && !event->spontaneous()) m_modalLoop->exit(0);
}

}  // namespace UiKit
