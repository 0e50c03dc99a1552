#pragma once
// A modal question with OK and Cancel: doModal() gives 1 after OK, 0 after
// Cancel or closing. Its title and captions follow the interface language.
#include "Gui/GuiExport.h"
#include "UiKit/BaseDialog.h"

#include <QString>

#include <memory>

class QLabel;
class QPushButton;

namespace Nerith::Base {
class LanguageListener;
}

namespace Nerith::Gui {

class NR_GUI_EXPORT ConfirmDialog : public UiKit::BaseDialog {
  Q_OBJECT

 public:
  explicit ConfirmDialog(QWidget* parent = nullptr);
  ~ConfirmDialog() override;

  // The title goes to the title-bar label only, the text to the message.
  void setText(QString title, QString text);
  void setBtnOkText(QString text);
  void setBtnCancelText(QString text);
  void showOnlyBtnOk(bool only);
  // Kept for callers; the dialog has no parent mask.
  void setEnableParentMask(bool enable);

 protected:
  void initUi();
  void updateUiLanguage();
  // Grows to the height the texts need at the dialog's width.
  void showEvent(QShowEvent* event) override;

 private:
  QPushButton* m_btnOk = nullptr;
  QPushButton* m_btnCancel = nullptr;
  QLabel* m_text = nullptr;
  std::shared_ptr<Base::LanguageListener> m_languageListener;
};

}  // namespace Nerith::Gui
