/*
 * Shows a modal error box with an OK button, unless the platform layer's recorder answers true for
 * the message; then no box appears.
 */
#include "Common/MessageBox.h"

#include "nrplatform/MessageBoxLog.h"

#include <QMessageBox>
#include <QString>

namespace Nerith::Common::MessageBox {

void Critical(const std::string& title, const std::string& text) {
  if (nr::platform::recordMessageBox(title, text)) return;
  QMessageBox::critical(nullptr, QString::fromStdString(title), QString::fromStdString(text), QMessageBox::Ok,
                        QMessageBox::NoButton);
}

}  // namespace Nerith::Common::MessageBox
