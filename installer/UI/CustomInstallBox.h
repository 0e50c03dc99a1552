#pragma once
// The custom install dialog: the install folder with a change button, the
// free and needed space, the desktop-shortcut and auto-run options and
// Continue. Every edit of the folder is checked at once; Continue is enabled
// only while the folder passes.
#include "FramelessWindow.h"

#include "InstallPathCheck.h"

class ItalicPushButton;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

class CustomInstallBox : public FramelessWindow {
  Q_OBJECT

 public:
  CustomInstallBox(QWidget* parent, const QString& changeText, const QString& freeSpaceText,
                   const QString& unitGBText, const QString& unitMBText, const QString& titleText,
                   const QString& shortOpenText, const QString& autoRunText, const QString& continueText,
                   const QString& tempSpaceText, const QString& selectPathTitle, const QString& pathInvalidText,
                   const QString& installedPathText, const QString& folderSpaceText);
  ~CustomInstallBox() override;

  void SetSelectPathTitle(const QString& text) { selectPathTitle = text; }
  void SetPathInvalidText(const QString& text) { pathInvalidText = text; }
  void SetTempSpaceText(const QString& text) { tempSpaceText = text; }
  void SetFreeSpaceText(const QString& text) { freeSpaceText = text; }
  void SetUnitGBText(const QString& text) { unitGBText = text; }
  void SetFolderSpaceText(const QString& text) { folderSpaceText = text; }
  void SetInstalledPathText(const QString& text) { installedPathText = text; }
  void SetNeedSpaceText(const QString& text) { needSpaceText = text; }
  void SetUnitMBText(const QString& text) { unitMBText = text; }

  void UpdateNeedSpace();
  void ShowBox(bool showCancel);
  // Joins the install sub-folder, shows the result and checks it.
  bool SetInstallPath(const QString& path);

  // The free space as the label shows it: long form after SetInstallPath,
  // short form while typing.
  static QString FreeSpaceNumber(qint64 bytes, bool longForm, const QString& unitGB, const QString& unitMB);

  // Chooses the folder through this function instead of the folder chooser
  // (tests); it gets the caption and the start folder.
  using FolderChooser = QString (*)(QWidget* parent, const QString& caption, const QString& start);
  static void SetFolderChooser(FolderChooser chooser);

 signals:
  void continueInstall(QString installPath, bool isCustomInstall);
  // Escape or the window system's close: the installer's exit question.
  void exitRequested();

 public slots:
  void closeDialog();
  void onBtnChangePathClicked();
  void onCustomInstallClicked();

 public:
  void onPathTextChanged(const QString& text);

 protected:
  // The dialog is never dragged.
  void mousePressEvent(QMouseEvent*) override {}
  void mouseMoveEvent(QMouseEvent*) override {}
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  struct Form;
  void BuildForm();
  bool CheckPath(const QString& path, bool longForm);
  bool Fail(const QString& text, int code);

  Form* ui = nullptr;
  QPushButton* changePathButton = nullptr;
  qint64 needSpace = 0;
  QString selectPathTitle, pathInvalidText, tempSpaceText, freeSpaceText, unitGBText, folderSpaceText,
      installedPathText, needSpaceText, unitMBText;
};
