#pragma once
// A ready-made dialog with a title, a message, accept and reject buttons, a
// check box and a helper link. GUI thread only.
#include "UiKit/BaseDialog.h"
#include "UiKit/UiKitExport.h"

#include <functional>
#include <string>

class QCheckBox;
class QLabel;
class QPushButton;

namespace UiKit {

class NR_UIKIT_EXPORT AlertBox : public BaseDialog {
  Q_OBJECT

 public:
  // Bits of the flags of showModalAlert; 0 counts as AcceptButton.
  enum ButtonFlag : int { AcceptButton = 1, RejectButton = 2 };

  explicit AlertBox(QWidget* parent = nullptr);

  void setTitleText(const QString& text);
  void setMessageText(const QString& text);
  void setAcceptButtonText(const QString& text);
  void setRejectButtonText(const QString& text);
  void setAcceptButtonVisible(bool visible);
  void setRejectButtonVisible(bool visible);
  void setCheckboxText(const QString& text);
  void setCheckboxChecked(bool checked);
  void setCheckboxVisible(bool visible);
  // Rich text, usually a link.
  void setHelperButtonText(const QString& text);
  void setHelperButtonVisible(bool visible);
  // Called when the helper link is activated; replaces the previous one.
  void setHelperButtonHandler(std::function<void()> handler);

  // Shows an alert box with the buttons of flags and returns doModal's answer.
  static int showModalAlert(const QString& title, const QString& message, QWidget* parent, int flags);

 protected:
  void initUi();

 protected slots:
  void onHelperClicked(const QString& link);

 private:
  QLabel* m_titlelbl = nullptr;
  QLabel* m_messagelbl = nullptr;
  QPushButton* m_acceptbtn = nullptr;
  QPushButton* m_rejectbtn = nullptr;
  QCheckBox* m_checkbox = nullptr;
  QLabel* m_helperlbl = nullptr;
  std::function<void()> m_helperHandler;
};

// showModalAlert for UTF-8 texts; parent is a QWidget* or null.
NR_UIKIT_EXPORT int showModalAlert(const std::string& title, const std::string& message, void* parent, int flags);

}  // namespace UiKit
