/*
 * Fills the generated finish form, lays a background picture beneath it and forwards the run
 * button's click as a signal. Calling retranslate again renews both texts in the current language.
 */
#include "InstallOverPage.h"

#include "DataCenter.h"
#include "InstallerResources.h"
#include "ui_InstallOverPage.h"

InstallOverPage::InstallOverPage(QWidget* parent) : QWidget(parent), ui(new Ui::InstallOverPage) {
  InitInstallerResources();
  ui->setupUi(this);
  retranslate();
  background = new QWidget(ui->frmBg);
  background->setStyleSheet(QStringLiteral("border-image: url(:/bg/background.png); border-radius: 12px;"));
  background->resize(ui->frmBg->size());
  background->lower();
  background->show();
  connect(ui->btnRun, &QPushButton::clicked, this, &InstallOverPage::btnRunClicked);
}

InstallOverPage::~InstallOverPage() {
  delete background;
  // Frees only the struct of pointers; the widgets are children of this page.
  delete ui;
}

void InstallOverPage::retranslate() {
  runText = QCoreApplication::translate("InstallOverPage", "button_run_program_now");
  finishedText = QCoreApplication::translate("InstallOverPage", "label_install_finished");
  ui->btnRun->setText(runText);
  // replace works in place, so a copy keeps the %1 in finishedText.
  QString finished = finishedText;
  // The launcher's name as the window's questions give it in this language.
  const char* key = DataCenter::instance()->config.Region == QLatin1String("cn") ? "launcher_name_cn" : "launcher_name_os";
  QString name = QCoreApplication::translate("MainWindow", key);
  // translate returns the key itself when it finds no text.
  if (name == QLatin1String(key)) name = DataCenter::instance()->GetLauncherName();
  ui->label->setText(finished.replace(QLatin1String("%1"), name));
}
