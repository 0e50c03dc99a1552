/*
 * Runs a message dialog whose content comes from a form in the library's resources. The
 * constructor loads the form, looks up its labels, buttons and checkbox by object name and keeps
 * the pointers, which the setters then write through directly. The static call builds a box on the
 * stack, configures it, and returns what doModal gives.
 */
#include "UiKit/AlertBox.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

namespace UiKit {
namespace {

// A part of the form; the form is part of the library, so one missing means
// broken resources.
template <class T>
T* formPart(QObject* root, const char* name) {
  T* found = root->findChild<T*>(QLatin1String(name));
  // qBadAlloc does not return, so callers can use the pointer without a null check.
  if (!found) qBadAlloc();
  return found;
}

}  // namespace

AlertBox::AlertBox(QWidget* parent) : BaseDialog(parent, 0) {
  // Must precede the connects, which use the part pointers set there.
  initUi();
  connect(m_acceptbtn, &QPushButton::clicked, this, &AlertBox::accept);
  connect(m_rejectbtn, &QPushButton::clicked, this, &AlertBox::reject);
  connect(m_helperlbl, &QLabel::linkActivated, this, &AlertBox::onHelperClicked);
}

void AlertBox::initUi() {
  // The height is computed once from the current title bar: a bar of 30 gives 348 x 230, and a
  // later bar change does not resize the box.
  setFixedSize(348, titlebarHeigh() + 200);
  setHasMaxSysButton(false);
  setHasMinSysButton(false);
  // The lookups below search this object's children, so the form has to be loaded first.
  setupUi(QStringLiteral(":/uikit/forms/AlertBox.ui"));
  m_titlelbl = formPart<QLabel>(this, "titlelbl");
  m_messagelbl = formPart<QLabel>(this, "messagelbl");
  m_acceptbtn = formPart<QPushButton>(this, "acceptbtn");
  m_rejectbtn = formPart<QPushButton>(this, "rejectbtn");
  m_checkbox = formPart<QCheckBox>(this, "checkbox");
  m_helperlbl = formPart<QLabel>(this, "helperlbl");
  m_helperlbl->hide();
}

void AlertBox::onHelperClicked(const QString& /*link*/) {
  if (m_helperHandler) m_helperHandler();
}

void AlertBox::setTitleText(const QString& text) { m_titlelbl->setText(text); }
void AlertBox::setMessageText(const QString& text) { m_messagelbl->setText(text); }
void AlertBox::setAcceptButtonText(const QString& text) { m_acceptbtn->setText(text); }
void AlertBox::setRejectButtonText(const QString& text) { m_rejectbtn->setText(text); }
void AlertBox::setAcceptButtonVisible(bool visible) { m_acceptbtn->setVisible(visible); }
void AlertBox::setRejectButtonVisible(bool visible) { m_rejectbtn->setVisible(visible); }
void AlertBox::setCheckboxText(const QString& text) { m_checkbox->setText(text); }
void AlertBox::setCheckboxChecked(bool checked) { m_checkbox->setChecked(checked); }
void AlertBox::setCheckboxVisible(bool visible) { m_checkbox->setVisible(visible); }
// The handler runs on linkActivated, so the text needs an anchor to be clickable.
void AlertBox::setHelperButtonText(const QString& text) { m_helperlbl->setText(text); }
void AlertBox::setHelperButtonVisible(bool visible) { m_helperlbl->setVisible(visible); }
// Replaces the previous handler; an empty one makes a click do nothing.
void AlertBox::setHelperButtonHandler(std::function<void()> handler) { m_helperHandler = std::move(handler); }

int AlertBox::showModalAlert(const QString& title, const QString& message, QWidget* parent, int flags) {
  // Zero would hide both buttons. Other values are taken as given, so RejectButton alone hides the
  // accept button.
  if (flags == 0) flags = AcceptButton;
  AlertBox box(parent);
  box.setTitleText(title);
  box.setMessageText(message);
  box.setAcceptButtonVisible(flags & AcceptButton);
  box.setRejectButtonVisible(flags & RejectButton);
  box.setHelperButtonVisible(false);
  box.setCheckboxVisible(false);
  return box.doModal();
}

int showModalAlert(const std::string& title, const std::string& message, void* parent, int flags) {
  // The strings are read as UTF-8. The parent must have been converted to void* from a QWidget*,
  // because this cast adjusts no base-class offset.
  return AlertBox::showModalAlert(QString::fromStdString(title), QString::fromStdString(message),
                                  static_cast<QWidget*>(parent), flags);
}

}  // namespace UiKit
