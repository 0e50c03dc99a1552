/*
 * Declares the page widget that keeps the needed byte count and hands out its custom install box
 * and list delegate. A start goes out through startSetup as two flags and no path, so a receiver
 * cannot take the folder from the signal itself; continueInstall is the slot that takes a path.
 * The private Form is only declared here, so code including this header cannot reach the page's
 * controls through it.
 */
#pragma once
// The installer's first page: the agreement line, quick and custom install
// and the language box. A folder is checked before it is handed to the main
// window with startSetup.
#include <QPixmap>
#include <QString>
#include <QWidget>

class ComboBoxExt;
class CustomInstallBox;
class CustomToolTip;
class ItalicPushButton;
class MyItemDelegate;
class QCheckBox;
class QFrame;
class QLabel;

class InstallPage : public QWidget {
  Q_OBJECT

 public:
  explicit InstallPage(QWidget* parent = nullptr);
  ~InstallPage() override;

  void setNeedSpace(qint64 bytes) { needSpace = bytes; }
  // Starts at 0 bytes; setNeedSpace replaces the value and does not add to it.
  qint64 NeedSpace() const { return needSpace; }
  void retranslate();
  void setProtocolChecked();
  void closeCustomInstallBox();
  // May be null: the pointer starts empty, and this getter hands it out without creating a box.
  CustomInstallBox* CustomInstallDialog() const { return customInstallBox; }
  MyItemDelegate* ItemDelegate() const { return itemDelegate; }

 signals:
  void startSetup(bool licenseEnabled, bool isCustomInstall);
  void updateLanguage(QString langMark);
  // Escape or the window system's close on the custom install dialog.
  void exitRequested(QWidget* over);

 public slots:
  void onBtnStartClicked();
  void onCustomInstallClicked();
  void onProtoCheckBoxStateChanged(int state);
  void onReleaseMessageBox();
  void continueInstall(QString installPath, bool isCustomInstall);

 private:
  struct Form;
  void BuildForm();
  void FillLanguageBox();
  void OnLanguageTextChanged(const QString& name);
  void OnLinkActivated(const QString& link);
  void updateProtocolText();
  // The default makes folder null, so the body must not write through it unchecked.
  bool checkInstallPath(const QString& path, QString* folder = nullptr);
  void ShowCheckMessage(const QString& text);
  void Report(const QString& button);

  Form* ui = nullptr;
  qint64 needSpace = 0;
  QWidget* background = nullptr;
  CustomInstallBox* customInstallBox = nullptr;
  MyItemDelegate* itemDelegate = nullptr;
  CustomToolTip* russianToolTip = nullptr;
  CustomToolTip* indonesianToolTip = nullptr;
  QPixmap selectedMark;

  QString acknowledgeText, licenseText, privacyText, childPrivacyText, pathInvalidText, tempSpaceText,
      folderSpaceText, installedPathText, confirmText, connectMark, listMark, changeText, selectPathText, freeSpaceText,
      unitGBText, needSpaceText, unitMBText, choosePathText, shortOpenText, autoRunText, continueText, tipTitle;
};
