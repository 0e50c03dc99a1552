#pragma once
// The frameless, translucent top-level window of the toolkit, built from one
// of the two frame forms in the library's resources: a title bar with icon,
// title, custom title, helper widgets and the minimise, maximise and close
// buttons, over a client area for the caller's content. GUI thread only.
#include "UiKit/Frame.h"
#include "UiKit/Titlebarless.h"
#include "UiKit/UiKitExport.h"

#include <QMainWindow>
#include <QString>

#include <string>

class QImage;
class QLabel;
class QPushButton;

namespace UiKit {

class BaseWindow;
class FrameMouseDriver;
extern template class NR_UIKIT_EXPORT Titlebarless<BaseWindow>;

class NR_UIKIT_EXPORT BaseWindow : public QMainWindow, public Titlebarless<BaseWindow> {
  Q_OBJECT

 public:
  // Flags for setWindowTitle and setWindowIcon.
  enum TitleFlag : int { NativeTitle = 1, TitleLabel = 2, TitleCentered = 4 };

  // form 0 builds the slim title bar, any other value the normal one.
  explicit BaseWindow(QWidget* parent = nullptr, Qt::WindowFlags flags = {}, int form = 1);
  ~BaseWindow() override;

  // Loads a .ui file into the client area in place of the current content;
  // a form that cannot be loaded changes nothing.
  void setupUi(QString path);

  QWidget* clientareaWidget() const { return m_clientarea; }
  QWidget* titlebarWidget() const { return m_titlebar; }
  QWidget* visualtreeWidget() const { return m_visualtree; }
  QWidget* customTitlebar() const { return m_customTitlebar; }

  void setCustomTitlebar(QWidget* widget);
  void appendTitlebarHelperWidget(QWidget* widget);
  void removeTitlebarHelperWidget(QWidget* widget);

  void setWindowTitle(const QString& title, int flags = NativeTitle | TitleLabel);
  QString windowTitle() const { return m_titleText; }
  void setWindowTitleVisible(bool visible);

  void setWindowIcon(const QString& path, int flags = NativeTitle | TitleLabel, bool scale = false);
  void setWindowIcon(const QImage& image, int flags = NativeTitle | TitleLabel, bool scale = false);
  QString windowIcon() const { return m_iconPath; }
  void setWindowIconVisible(bool visible);

  void setTitlebarHeight(int height);
  int titlebarHeigh() const;
  void setTitlebarLeftMargin(int margin);
  int titlebarLeftMargin() const;
  void setTitlebarBackgroundColor(unsigned color);
  unsigned titlebarBackgroundColor() const { return m_titlebarColor; }

  void setBackgroundImage(const QString& url, bool repeatX, bool repeatY);
  void setBackgroundBorderImage(const QString& url, int top, int right, int bottom, int left);
  void setBackgroundMaskImage(const QString& url, bool repeatX, bool repeatY);
  void setBackgroundMaskBorderImage(const QString& url, int top, int right, int bottom, int left);
  void setBackgroundMaskColor(unsigned color);

  void setWindowMaskColor(unsigned color) { m_windowMaskColor = color; }
  // Covers the whole window with a widget of the mask colour, or removes it.
  void setEnableWindowMask(bool enable);
  QWidget* windowMask() const { return m_windowMask; }

  void setEnableDrag(bool enable) { m_enableDrag = enable; }
  void setResizeable(bool resizeable) { m_resizeable = resizeable; }
  bool resizeable() const { return m_resizeable; }
  void setResizebars(int bars) { m_resizebars = bars; }
  void setResizeOnRightBottomCorner(bool on) { m_resizeOnRightBottomCorner = on; }
  void setCloseOnKeyEscape(bool on) { m_closeOnEscape = on; }
  void setHideOnCloseButton(bool on) { m_hideOnClose = on; }

  void setHasMinSysButton(bool has);
  void setHasMaxSysButton(bool has);
  void setEnableMinSysButton(bool enable);
  void setEnableMaxSysButton(bool enable);
  void setEanbleCloseSysButton(bool enable);
  bool isMinSysButtonEnabled() const;
  bool isMaxSysButtonEnabled() const;
  bool isCloseSysButtonEnabled() const;
  void setMinSysButtonStyleSheet(const QString& sheet);
  void setMaxSysButtonStyleSheet(const QString& sheet);
  void setCloseSysButtonStyleSheet(const QString& sheet);

  void setEnableClientArea(bool enable);
  // Resizes the window so that the client area gets width x height.
  void resizeClientArea(int width, int height);
  void centerWindow(QWidget* unused = nullptr);
  // Draws the user's attention to the window (the taskbar entry flashes).
  void flashWindow();

  // Native hit test for a screen point: a resize answer, HTCAPTION over the
  // drag area (the drag test reads dragPos, the pointer position), else
  // HTNOWHERE.
  int resizeHitTest(const QPoint& globalPos) const;
  bool dragHitTest(const QPoint& globalPointer) const;

  // The style-sheet form of a 0xAARRGGBB colour: "rgba(r,g,b,a)".
  static QString rgbaText(unsigned color);

  virtual void setDisconnectMode(bool disconnected);

 signals:
  // Emitted before the window closes; a receiver calls event->ignore() to
  // keep it open.
  void queryClose(QEvent* event);

 protected:
  virtual void windowActived() {}
  virtual void windowDeactived() {}
  virtual void themeSkinChanged(std::string /*skin*/) {}

  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool nativeEvent(const QByteArray& eventType, void* message, long* result) override;

  // Whether every queryClose receiver lets the window close.
  bool canCloseNow();

 protected slots:
  virtual void onSysbtnMinClicked();
  virtual void onSysbtnMaxClicked();
  virtual void onSysbtnCloseClicked();

 private:
  void internalWindowActived() { windowActived(); }
  void internalWindowDeactived() { windowDeactived(); }
  void captionDoubleClicked();
  void syncMaxButton();
  template <class T>
  T* part(const char* name);

  bool m_hideOnClose = false;
  bool m_resizeable = false;
  int m_resizebars = Frame::RightBar | Frame::BottomBar;
  bool m_enableDrag = true;
  bool m_centreOnFirstShow = true;
  bool m_closeOnEscape = false;
  bool m_resizeOnRightBottomCorner = false;
  unsigned m_titlebarColor = 0;
  QString m_iconPath;
  QString m_titleText;
  QWidget* m_clientContent = nullptr;
  QWidget* m_customTitlebar = nullptr;
  QWidget* m_root = nullptr;
  QWidget* m_visualtree = nullptr;
  QWidget* m_visualmask = nullptr;
  QWidget* m_titlebar = nullptr;
  QWidget* m_icontitlepanel = nullptr;
  QLabel* m_winiconlabel = nullptr;
  QLabel* m_wintitlelabel = nullptr;
  QWidget* m_wincustomtitle = nullptr;
  QWidget* m_sysbtnpanel = nullptr;
  QWidget* m_sysbtncontainer = nullptr;
  QWidget* m_helperbtnpanel = nullptr;
  QPushButton* m_sysbtnMin = nullptr;
  QPushButton* m_sysbtnMax = nullptr;
  QPushButton* m_sysbtnClose = nullptr;
  QWidget* m_clientarea = nullptr;
  // Unset mask colour: half-transparent black.
  unsigned m_windowMaskColor = 0x80000000u;
  QWidget* m_windowMask = nullptr;
  FrameMouseDriver* m_mouseDriver = nullptr;
};

}  // namespace UiKit
