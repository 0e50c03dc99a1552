/*
 * Builds the notice from its form, shows a row for each game whose mask bit is set and fills in
 * translated texts. The constructor registers for language changes, loads the form and then runs
 * the same text update that a later change triggers. The widgets are looked up by name, so the
 * names in the form must match those used here.
 */
#include "Gui/AppRestrictionDialog.h"

#include "Base/LanguageManager.h"
#include "FitText.h"
#include "Translate.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>

namespace Nerith::Gui {
namespace {

// The game rows in mask-bit order.
const char* const kGames[4] = {"wd6", "tz7m", "mrvlt", "jxq"};

}  // namespace

AppRestrictionDialog::AppRestrictionDialog(int gameMask, QWidget* parent)
    : UiKit::BaseDialog(parent, 1), m_gameMask(gameMask) {
  m_languageListener = std::make_shared<Base::LanguageListener>([this] { updateUiLanguage(); });
  Common::HeapSingleton<Base::LanguageManager>::getInstance().addUpdateListener(m_languageListener);
  initUi();
  updateUiLanguage();
}

AppRestrictionDialog::~AppRestrictionDialog() { m_languageListener.reset(); }

void AppRestrictionDialog::initUi() {
  setupUi(QStringLiteral(":gui/forms/AppRestrictionDialog.ui"));
  setResizeable(false);
  setHasMaxSysButton(false);
  setHasMinSysButton(false);
  setFixedWidth(400);
  m_text = findChild<QLabel*>(QStringLiteral("textBrowser"));
  m_btnOk = findChild<QPushButton*>(QStringLiteral("btnOk"));
  if (m_btnOk) connect(m_btnOk, &QPushButton::clicked, this, &AppRestrictionDialog::close);
  m_iconFrame = findChild<QFrame*>(QStringLiteral("frmAppIcon"));
  for (int i = 0; i < 4; ++i) {
    const QString game = QString::fromLatin1(kGames[i]);
    m_rows[i] = findChild<QWidget*>(game + QStringLiteral("App"));
    m_names[i] = findChild<QLabel*>(game + QStringLiteral("AppName"));
    // Bit i belongs to row i: mask 5 has bits 0 and 2 set and shows wd6 and mrvlt.
    if (m_rows[i]) m_rows[i]->setVisible((m_gameMask >> i) & 1);
  }
}

void AppRestrictionDialog::updateUiLanguage() {
  setWindowTitle(translate("label_old_launcher_is_running"), TitleLabel);
  if (m_text) m_text->setText(translate("message_old_launcher_is_running"));
  if (m_btnOk) m_btnOk->setText(translate("button_ok"));
  // Keys are built from the game name, such as label_game_name_wd6.
  for (int i = 0; i < 4; ++i)
    if (m_names[i]) m_names[i]->setText(translate((std::string("label_game_name_") + kGames[i]).c_str()));
  // While hidden, growing is left to showEvent.
  if (isVisible()) growToText(this);
}

void AppRestrictionDialog::showEvent(QShowEvent* event) {
  UiKit::BaseDialog::showEvent(event);
  growToText(this);
}

}  // namespace Nerith::Gui
