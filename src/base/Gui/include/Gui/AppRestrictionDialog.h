#pragma once
// The notice that an old launcher still runs, listing the games whose bits
// are set in the mask (1 wd6, 2 tz7m, 4 mrvlt, 8 jxq). Its OK button closes
// it without accepting: doModal() gives 0 then.
#include "Gui/GuiExport.h"
#include "UiKit/BaseDialog.h"

#include <memory>

class QFrame;
class QLabel;
class QPushButton;

namespace Nerith::Base {
class LanguageListener;
}

namespace Nerith::Gui {

class NR_GUI_EXPORT AppRestrictionDialog : public UiKit::BaseDialog {
  Q_OBJECT

 public:
  AppRestrictionDialog(int gameMask, QWidget* parent);
  ~AppRestrictionDialog() override;

 protected:
  void initUi();
  void updateUiLanguage();
  // Grows to the height the texts need at the dialog's width.
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* m_rows[4] = {};
  QFrame* m_iconFrame = nullptr;
  QLabel* m_text = nullptr;
  QLabel* m_names[4] = {};
  QPushButton* m_btnOk = nullptr;
  int m_gameMask = 0;
  std::shared_ptr<Base::LanguageListener> m_languageListener;
};

}  // namespace Nerith::Gui
