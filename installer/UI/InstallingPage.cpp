#include "InstallingPage.h"

#include "InstallerResources.h"
#include "ui_InstallingPage.h"

InstallingPage::InstallingPage(QWidget* parent) : QWidget(parent), ui(new Ui::InstallingPage) {
  InitInstallerResources();
  ui->setupUi(this);
  installingText = QCoreApplication::translate("InstallingPage", "label_installing");
  background = new QWidget(ui->labelBg);
  background->setStyleSheet(QStringLiteral("border-image: url(:/bg/background.png); border-radius: 12px"));
  background->resize(ui->labelBg->size());
  background->lower();
  background->show();
}

InstallingPage::~InstallingPage() {
  delete background;
  delete ui;
}

void InstallingPage::setProgress(int value) {
  if (value >= highest) highest = value;
  ui->progressBar->setValue(highest);
  // The bar repaints itself only for steps it deems large enough, which a
  // styled bar fed one percent at a time never reaches: it is asked to.
  ui->progressBar->update();
  ui->labelTip->setText(QStringLiteral("%1 %2%").arg(installingText).arg(highest));
}

void InstallingPage::resetProgress() {
  highest = 0;
  ui->progressBar->setValue(0);
  ui->progressBar->update();
}

void InstallingPage::retranslate() { installingText = QCoreApplication::translate("InstallingPage", "label_installing"); }
