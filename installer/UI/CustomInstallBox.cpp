/*
 * Lets the user pick the install folder and two options, and blocks the continue button while the
 * folder fails its check. Typed text reaches CheckPath through onPathTextChanged; a chosen folder
 * goes through SetInstallPath, which first writes the joined path into the line edit. CheckPath
 * updates the free-space label, the error text and the button, and a failure also leaves its code
 * in DataCenter. Continuing stores the options, checks once more and emits continueInstall. The
 * box works on its own copy of needSpace, so UpdateNeedSpace has to be called after DataCenter's
 * value changes.
 */
#include "CustomInstallBox.h"

#include "DataCenter.h"
#include "ElideLabel.h"
#include "InstallerRegistry.h"
#include "InstallerResources.h"
#include "ItalicPushButton.h"
#include "PathOperator.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QCloseEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <cmath>

namespace {

// Binary units: the figures shown with the GB and MB texts count 1024-based steps.
constexpr qint64 kGiB = 1073741824;
constexpr qint64 kMiB = 1048576;

// Shared by all boxes of the process; while null, the folder button opens Qt's own directory
// dialog.
CustomInstallBox::FolderChooser folderChooser = nullptr;

// Returns the key itself when no translation is found.
QString tr_(const char* key) { return QCoreApplication::translate("CustomInstallBox", key); }

}  // namespace

// Holds plain pointers that are unset until BuildForm fills them. The widgets belong to their Qt
// parents, so deleting the Form frees none of them.
struct CustomInstallBox::Form {
  QFrame* frmMain;
  QWidget* closeWidget;
  QPushButton* btnClose;
  QWidget* titleWidget;
  ElideLabel* customInstallLabel;
  QWidget* mainWidget;
  QLineEdit* lineEdit;
  ElideLabel* errLabel;
  QLabel* labelNeedSpace;
  QFrame* delimiter;
  QLabel* labelFreeSpace;
  QCheckBox* shortOpen;
  QCheckBox* autoRun;
  QWidget* buttonWidget;
  ItalicPushButton* btnCancel;
  ItalicPushButton* btnOk;
};

void CustomInstallBox::SetFolderChooser(FolderChooser chooser) { folderChooser = chooser; }

CustomInstallBox::CustomInstallBox(QWidget* parent, const QString& changeText, const QString& freeSpaceText,
                                   const QString& unitGBText, const QString& unitMBText, const QString& titleText,
                                   const QString& shortOpenText, const QString& autoRunText,
                                   const QString& continueText, const QString& tempSpaceText,
                                   const QString& selectPathTitle, const QString& pathInvalidText,
                                   const QString& installedPathText, const QString& folderSpaceText)
    : FramelessWindow(parent),
      selectPathTitle(selectPathTitle),
      pathInvalidText(pathInvalidText),
      tempSpaceText(tempSpaceText),
      freeSpaceText(freeSpaceText),
      unitGBText(unitGBText),
      folderSpaceText(folderSpaceText),
      installedPathText(installedPathText),
      unitMBText(unitMBText) {
  InitInstallerResources();
  // Has to come before any use of ui; the texts set next replace the translated defaults that
  // BuildForm puts in.
  BuildForm();
  ui->customInstallLabel->setText(titleText);
  ui->shortOpen->setText(shortOpenText);
  ui->autoRun->setText(autoRunText);
  ui->btnOk->setText(continueText);

  changePathButton = new QPushButton(ui->lineEdit);
  changePathButton->setCursor(Qt::ArrowCursor);
  changePathButton->setText(changeText);
  changePathButton->setStyleSheet(QStringLiteral(
      "QPushButton {border: none; padding: 0px;background: transparent;color: rgba(245, 188, 0, 1);font-size: "
      "14px;font-weight: 400;line-height: 20px;letter-spacing: 0em;text-align: left;}"));
  // The size hint depends on the text and the style sheet, so both are set before this.
  changePathButton->resize(changePathButton->sizeHint());
  // In the 536 by 46 line edit a button of 60 by 20 lands at (456, 13). The right text margin
  // becomes 90, so typed text ends at 446, 10 px short of the button.
  changePathButton->move(ui->lineEdit->width() - changePathButton->width() - 20,
                         (ui->lineEdit->height() - changePathButton->height()) / 2);
  ui->lineEdit->setTextMargins(20, 0, changePathButton->width() + 30, 0);

  ui->errLabel->hide();
  ui->delimiter->setFrameShape(QFrame::VLine);
  ui->delimiter->setFixedWidth(2);
  ui->shortOpen->setChecked(true);

  // The buttons act on pressed, thus when the mouse goes down and not on its release.
  connect(ui->btnClose, &QPushButton::pressed, this, &CustomInstallBox::closeDialog);
  connect(changePathButton, &QPushButton::pressed, this, &CustomInstallBox::onBtnChangePathClicked);
  connect(ui->btnOk, &QPushButton::pressed, this, &CustomInstallBox::onCustomInstallClicked);
  connect(ui->lineEdit, &QLineEdit::textChanged, this, &CustomInstallBox::onPathTextChanged);

  // Must be set before SetInstallPath, whose check measures the folder against it.
  needSpace = DataCenter::instance()->needSpace;
  const QString installed = InstallerRegistry::GetInstalledPath();
  // An earlier install's path is offered first, the program files folder otherwise. The check runs
  // at once, so the box opens with its label, error and button already matching the path.
  SetInstallPath(installed.isEmpty() ? InstallerRegistry::ProgramFilesFolder() : installed);

  SetTitleBarWidgets({ui->frmMain});
  SetShadowEffect(ui->frmMain);
  SetMaskVisible(true);
}

CustomInstallBox::~CustomInstallBox() {
  // Deleting the button takes it off the line edit's child list, so Qt does not delete it a second
  // time with the line edit.
  delete changePathButton;
  delete ui;
}

// Builds one fixed frame with four rows stacked without spacing: close button, title, main part
// and buttons. Their heights of 32, 40, 182 and 100 add up to the frame's 354, so a change to one
// row needs a matching change elsewhere.
void CustomInstallBox::BuildForm() {
  ui = new Form;
  if (objectName().isEmpty()) setObjectName(QStringLiteral("CustomInstallBox"));
  resize(600, 354);
  setMinimumSize(600, 354);
  setMaximumSize(600, 384);
  setStyleSheet(QString());
  auto* verticalLayout_2 = new QVBoxLayout(this);
  verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
  verticalLayout_2->setSpacing(0);
  verticalLayout_2->setContentsMargins(0, 0, 0, 0);

  ui->frmMain = new QFrame(this);
  ui->frmMain->setObjectName(QStringLiteral("frmMain"));
  ui->frmMain->setFixedSize(600, 354);
  ui->frmMain->setFrameShape(QFrame::StyledPanel);
  ui->frmMain->setFrameShadow(QFrame::Raised);
  ui->frmMain->setLineWidth(0);
  verticalLayout_2->addWidget(ui->frmMain);
  auto* verticalLayout = new QVBoxLayout(ui->frmMain);
  verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
  verticalLayout->setSpacing(0);
  verticalLayout->setContentsMargins(0, 0, 0, 0);

  ui->closeWidget = new QWidget(ui->frmMain);
  ui->closeWidget->setObjectName(QStringLiteral("closeWidget"));
  ui->closeWidget->setMinimumSize(600, 0);
  ui->closeWidget->setMaximumSize(16777215, 32);
  auto* verticalLayout_5 = new QVBoxLayout(ui->closeWidget);
  verticalLayout_5->setObjectName(QStringLiteral("verticalLayout_5"));
  verticalLayout_5->setSpacing(0);
  // The left margin pins the button to the right edge: 568 + 24 + 8 = 600. The top margin of 8 and
  // the button's 24 fill the row's 32.
  verticalLayout_5->setContentsMargins(568, 8, 8, 0);
  ui->btnClose = new QPushButton(ui->closeWidget);
  ui->btnClose->setObjectName(QStringLiteral("btnClose"));
  ui->btnClose->setFixedSize(24, 24);
  verticalLayout_5->addWidget(ui->btnClose);
  verticalLayout->addWidget(ui->closeWidget);

  ui->titleWidget = new QWidget(ui->frmMain);
  ui->titleWidget->setObjectName(QStringLiteral("titleWidget"));
  ui->titleWidget->setMinimumSize(560, 40);
  ui->titleWidget->setMaximumSize(999, 40);
  auto* verticalLayout_4 = new QVBoxLayout(ui->titleWidget);
  verticalLayout_4->setObjectName(QStringLiteral("verticalLayout_4"));
  verticalLayout_4->setSpacing(0);
  verticalLayout_4->setContentsMargins(32, 0, 32, 16);
  ui->customInstallLabel = new ElideLabel(ui->titleWidget);
  ui->customInstallLabel->setObjectName(QStringLiteral("customInstallLabel"));
  ui->customInstallLabel->setMinimumSize(536, 24);
  ui->customInstallLabel->setMaximumSize(999, 40);
  verticalLayout_4->addWidget(ui->customInstallLabel);
  verticalLayout->addWidget(ui->titleWidget);

  ui->mainWidget = new QWidget(ui->frmMain);
  ui->mainWidget->setObjectName(QStringLiteral("mainWidget"));
  ui->mainWidget->setFixedSize(600, 182);
  auto* verticalLayout_3 = new QVBoxLayout(ui->mainWidget);
  verticalLayout_3->setObjectName(QStringLiteral("verticalLayout_3"));
  verticalLayout_3->setSpacing(6);
  // Side margins of 32 leave 600 - 64 = 536, the fixed width of the line edit and of the error
  // label.
  verticalLayout_3->setContentsMargins(32, 8, 32, 6);
  ui->lineEdit = new QLineEdit(ui->mainWidget);
  ui->lineEdit->setObjectName(QStringLiteral("lineEdit"));
  ui->lineEdit->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  ui->lineEdit->setFixedSize(536, 46);
  verticalLayout_3->addWidget(ui->lineEdit);
  ui->errLabel = new ElideLabel(ui->mainWidget);
  ui->errLabel->setObjectName(QStringLiteral("errLabel"));
  ui->errLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  ui->errLabel->setMinimumSize(536, 22);
  // Twice the minimum height, which leaves room for a wrapped message.
  ui->errLabel->setMaximumSize(536, 44);
  ui->errLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  ui->errLabel->setWordWrap(true);
  verticalLayout_3->addWidget(ui->errLabel);
  auto* horizontalLayout_4 = new QHBoxLayout();
  horizontalLayout_4->setObjectName(QStringLiteral("horizontalLayout_4"));
  horizontalLayout_4->setSpacing(16);
  ui->labelNeedSpace = new QLabel(ui->mainWidget);
  ui->labelNeedSpace->setObjectName(QStringLiteral("labelNeedSpace"));
  ui->labelNeedSpace->setMinimumSize(0, 20);
  ui->labelNeedSpace->setMaximumSize(999, 20);
  horizontalLayout_4->addWidget(ui->labelNeedSpace);
  ui->delimiter = new QFrame(ui->mainWidget);
  ui->delimiter->setObjectName(QStringLiteral("delimiter"));
  ui->delimiter->setFixedSize(1, 13);
  ui->delimiter->setFrameShape(QFrame::StyledPanel);
  ui->delimiter->setFrameShadow(QFrame::Raised);
  horizontalLayout_4->addWidget(ui->delimiter);
  ui->labelFreeSpace = new QLabel(ui->mainWidget);
  ui->labelFreeSpace->setObjectName(QStringLiteral("labelFreeSpace"));
  ui->labelFreeSpace->setMinimumSize(0, 20);
  ui->labelFreeSpace->setMaximumSize(999, 20);
  horizontalLayout_4->addWidget(ui->labelFreeSpace);
  // Takes the spare width, so the two space labels stay together on the left.
  horizontalLayout_4->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  verticalLayout_3->addLayout(horizontalLayout_4);
  ui->shortOpen = new QCheckBox(ui->mainWidget);
  ui->shortOpen->setObjectName(QStringLiteral("shortOpen"));
  ui->shortOpen->setMinimumSize(20, 20);
  verticalLayout_3->addWidget(ui->shortOpen);
  ui->autoRun = new QCheckBox(ui->mainWidget);
  ui->autoRun->setObjectName(QStringLiteral("autoRun"));
  ui->autoRun->setMinimumSize(20, 20);
  verticalLayout_3->addWidget(ui->autoRun);
  // Takes the height left over, so the rows above stay packed at the top whether or not the error
  // label is shown.
  verticalLayout_3->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
  verticalLayout->addWidget(ui->mainWidget);

  ui->buttonWidget = new QWidget(ui->frmMain);
  ui->buttonWidget->setObjectName(QStringLiteral("buttonWidget"));
  ui->buttonWidget->setMinimumSize(600, 100);
  auto* horizontalLayout = new QHBoxLayout(ui->buttonWidget);
  horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
  horizontalLayout->setSpacing(16);
  // Only the right margin is replaced, to line up with the 32 px margin of the rows above; the
  // others keep the style's values.
  QMargins m = horizontalLayout->contentsMargins();
  m.setRight(32);
  horizontalLayout->setContentsMargins(m);
  // Pushes the buttons to the right edge, also when the cancel button is hidden.
  horizontalLayout->addItem(new QSpacerItem(0, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  ui->btnCancel = new ItalicPushButton(ui->buttonWidget);
  ui->btnCancel->setObjectName(QStringLiteral("btnCancel"));
  ui->btnCancel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  ui->btnCancel->setFixedSize(68, 36);
  ui->btnCancel->setStyleSheet(QString());
  horizontalLayout->addWidget(ui->btnCancel);
  ui->btnOk = new ItalicPushButton(ui->buttonWidget);
  ui->btnOk->setObjectName(QStringLiteral("btnOk"));
  ui->btnOk->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
  ui->btnOk->setMinimumSize(96, 36);
  ui->btnOk->setMaximumSize(999, 36);
  ui->btnOk->setStyleSheet(QString());
  horizontalLayout->addWidget(ui->btnOk);
  verticalLayout->addWidget(ui->buttonWidget);

  // Defaults only. The constructor replaces the title, check box and continue texts, Fail sets the
  // error text before showing it, and the space labels are filled by CheckPath and
  // UpdateNeedSpace. The window title and the cancel button keep what is set here.
  setWindowTitle(tr_("Dialog"));
  ui->customInstallLabel->setText(tr_("label_choose_path"));
  ui->errLabel->setText(tr_("label_floder_not_enough_space"));
  ui->labelNeedSpace->setText(tr_("label_need_space"));
  ui->labelFreeSpace->setText(tr_("label_free_space"));
  ui->shortOpen->setText(tr_("label_short_open"));
  ui->autoRun->setText(tr_("label_auto_run"));
  ui->btnCancel->setText(tr_("button_cancel"));
  ui->btnOk->setText(tr_("button_continue_install"));
  ui->btnClose->setText(QString());
}

// The long form keeps two decimals from 1 GiB up, the short form cuts to whole units. 1610612736
// bytes give "1.50" in the long form and "1" in the short one; 524288000 bytes give "500" with the
// MB text in both.
QString CustomInstallBox::FreeSpaceNumber(qint64 bytes, bool longForm, const QString& unitGB,
                                          const QString& unitMB) {
  if (longForm) {
    if (double(bytes) / double(kGiB) < 1.0) return QString::number(bytes / kMiB) + unitMB;
    return QString::number(double(bytes) / double(kGiB), 'f', 2) + unitGB;
  }
  if (bytes < kGiB) return QString::number(bytes / kMiB) + unitMB;
  return QString::number(bytes / kGiB) + unitGB;
}

// Returns false so that CheckPath can show the error and end in one statement.
bool CustomInstallBox::Fail(const QString& text, int code) {
  ui->errLabel->setText(text);
  ui->errLabel->show();
  ui->btnOk->setEnabled(false);
  DataCenter::instance()->failCode = code;
  return false;
}

// Runs the check and shows its outcome in two stages. The first switch takes the failures that
// come without a usable free-space figure; the second takes those where the figure is known and
// should be on screen beside the error. longForm affects only how that figure is written.
bool CustomInstallBox::CheckPath(const QString& path, bool longForm) {
  ui->errLabel->hide();
  const InstallPathCheck::Result r =
      InstallPathCheck::Run(path, DataCenter::instance()->config.InstallAppendPath, needSpace);
  const int code = InstallPathCheck::FailCode(r.failure);
  switch (r.failure) {
    case InstallPathCheck::InvalidPath:
      return Fail(pathInvalidText, code);
    case InstallPathCheck::Unmeasurable:
      // Shows zero in place of the figure of a path checked before.
      ui->labelFreeSpace->setText(QStringLiteral("%1%2%3").arg(freeSpaceText, QStringLiteral("0"), unitGBText));
      return Fail(pathInvalidText, code);
    default:
      break;
  }
  // Written ahead of the space failures, so the user sees how much room there is along with the
  // message that it is too little.
  ui->labelFreeSpace->setText(freeSpaceText + FreeSpaceNumber(r.freeSpace, longForm, unitGBText, unitMBText));
  switch (r.failure) {
    case InstallPathCheck::FolderSpace:
      return Fail(folderSpaceText, code);
    case InstallPathCheck::TempSpace:
      return Fail(tempSpaceText, code);
    case InstallPathCheck::InstalledPath:
      return Fail(installedPathText, code);
    default:
      break;
  }
  ui->errLabel->hide();
  // Undoes the disabling by an earlier Fail; without it one bad path would block the button for
  // good.
  ui->btnOk->setEnabled(true);
  return true;
}

// Shows the path with the install folder joined on, but checks the path as given, since the check
// receives the folder name separately.
bool CustomInstallBox::SetInstallPath(const QString& path) {
  const QString target = PathOperator::JoinInstallFolder(path, DataCenter::instance()->config.InstallAppendPath);
  // When the text changes, this already runs CheckPath with the short form through
  // onPathTextChanged. The call below comes last, so its result and its long form are what stays
  // visible.
  ui->lineEdit->setText(QDir::toNativeSeparators(target));
  return CheckPath(path, true);
}

// While the user types, the figure is in whole units; a folder set by code or by the dialog gets
// the decimals.
void CustomInstallBox::onPathTextChanged(const QString& text) { CheckPath(text, false); }

// Takes over DataCenter's current value and shows it, but does not check the path again; the new
// value counts from the next CheckPath on.
void CustomInstallBox::UpdateNeedSpace() {
  needSpace = DataCenter::instance()->needSpace;
  // Rounds up to whole MiB, so a started one counts in full. 100000000 bytes are 95.4 MiB, which
  // gives 96 and, with the 10 added below, 106 on the label. The check itself uses the plain byte
  // value.
  const qint64 n = qint64(std::ceil(double(needSpace) / double(kMiB)));
  ui->labelNeedSpace->setText(QStringLiteral("%1%2%3").arg(needSpaceText, QString::number(n + 10), unitMBText));
}

void CustomInstallBox::ShowBox(bool showCancel) {
  // A minimized or hidden parent window is brought back first, so the box does not open over a
  // window the user can't see.
  if (QWidget* p = parentWidget()) {
    QWidget* top = p->window();
    if (top->isMinimized() || top->isHidden()) {
      top->raise();
      top->activateWindow();
      top->showNormal();
    }
  }
  ui->btnCancel->setVisible(showCancel);
  // Hiding or showing the cancel button can change the layout, so the size is settled before the
  // box is placed.
  adjustSize();
  // Qt applies a change of modality only when a window is shown, so this has to precede show.
  setAttribute(Qt::WA_ShowModal, true);
  MoveToParentCenter();
  FramelessWindow::show();
}

void CustomInstallBox::onBtnChangePathClicked() {
  const QDir dir(ui->lineEdit->text());
  // The dialog starts in the typed folder, or one level up when that does not exist yet:
  // "D:/Games/New" leads to "D:/Games".
  const QString start = dir.exists() ? dir.path() : QFileInfo(dir.path()).path();
  const QString chosen =
      folderChooser ? folderChooser(this, selectPathTitle, start)
                    : QFileDialog::getExistingDirectory(this, selectPathTitle, start,
                                                        QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
  // An empty result means the user cancelled, and the current path stays.
  if (!chosen.isEmpty()) SetInstallPath(chosen);
}

void CustomInstallBox::onCustomInstallClicked() {
  DataCenter* dc = DataCenter::instance();
  // Both options are stored before the signal goes out, so directly connected slots already read
  // the new values. They are stored even when the path then fails.
  dc->createDesktopShortcut = ui->shortOpen->isChecked();
  dc->autoRun = ui->autoRun->isChecked();
  // Checks again, because the disk may have changed since the last edit. The signal reads the line
  // edit anew and so carries the joined path that SetInstallPath has just written.
  if (SetInstallPath(ui->lineEdit->text())) emit continueInstall(ui->lineEdit->text(), true);
}

// Ends the dialog at once, without the exitRequested that Escape and the window system's close
// emit.
void CustomInstallBox::closeDialog() { reject(); }

void CustomInstallBox::keyPressEvent(QKeyEvent* event) {
  // Escape is kept from the base class, so the box stays open and the receiver of exitRequested
  // decides. With a modifier held the key takes the normal way.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    event->accept();
    emit exitRequested();
    return;
  }
  FramelessWindow::keyPressEvent(event);
}

void CustomInstallBox::closeEvent(QCloseEvent* event) {
  // The window system's close asks as Escape does; the dialog's own ways
  // of closing (its close button, the start of the install) close it.
  if (event->spontaneous() && isVisible()) {
    // Ignoring the event keeps the window open. spontaneous() is true only for events from the
    // window system, so a close() called in code goes on to the base class.
    event->ignore();
    emit exitRequested();
    return;
  }
  FramelessWindow::closeEvent(event);
}
