/*
 * Builds a main window whose title bar, buttons, background and client area come from a .ui form,
 * and makes that drawn title bar behave like a real one. The constructor looks up the form's named
 * parts once, and the other methods work on those pointers. Resizing and dragging are decided by
 * resizeHitTest and dragHitTest, which serve both nativeEvent and the mouse driver. The maximise
 * button follows the window state through eventFilter and WM_SIZE, and closing passes through
 * queryClose before anything is hidden or closed.
 */
#include "UiKit/BaseWindow.h"

#include "UiKit/BaseUiLoader.h"
#include "UiKit/FrameMouseDriver.h"
#include "UiKit/NativeTypes.h"
#include "UiKit/Window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QPixmap>
#include <QPushButton>
#include <QShowEvent>

namespace UiKit {

template class Titlebarless<BaseWindow>;

using namespace UiKit::Native;

namespace {

QString repeatText(bool repeatX, bool repeatY) {
  if (repeatX && repeatY) return QStringLiteral("repeat-xy");
  if (repeatX) return QStringLiteral("repeat-x");
  if (repeatY) return QStringLiteral("repeat-y");
  return QStringLiteral("no-repeat");
}

}  // namespace

// Does not return null: a missing part ends in qBadAlloc. That is why the other methods use the
// part pointers without testing them, and why a form must contain every name looked up in the
// constructor, with a matching widget type.
template <class T>
T* BaseWindow::part(const char* name) {
  T* found = findChild<T*>(QLatin1String(name), Qt::FindChildrenRecursively);
  if (!found) qBadAlloc();
  return found;
}

BaseWindow::BaseWindow(QWidget* parent, Qt::WindowFlags flags, int form)
    : QMainWindow(parent, flags), Titlebarless<BaseWindow>(this) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::StrongFocus);
  setContextMenuPolicy(Qt::PreventContextMenu);

  // Form 0 picks the slim title bar; any other value picks the standard one.
  const QString path = form == 0 ? QStringLiteral(":uikit/forms/SlimTitlebarBaseWindow.ui")
                                 : QStringLiteral(":uikit/forms/BaseWindow.ui");
  m_root = BaseUiLoader::getInstance().loadUiFile(path);
  if (!m_root) qBadAlloc();
  setCentralWidget(m_root);
  m_visualtree = part<QWidget>("visualtree");
  m_visualmask = part<QWidget>("visualmask");
  m_titlebar = part<QWidget>("titlebar");
  m_icontitlepanel = part<QWidget>("icontitlepanel");
  m_winiconlabel = part<QLabel>("winiconlabel");
  m_wintitlelabel = part<QLabel>("wintitlelabel");
  m_wincustomtitle = part<QWidget>("wincustomtitle");
  m_sysbtnpanel = part<QWidget>("sysbtnpanel");
  m_sysbtncontainer = part<QWidget>("sysbtncontainer");
  m_helperbtnpanel = part<QWidget>("helperbtnpanel");
  m_sysbtnMin = part<QPushButton>("sysbtn_min");
  m_sysbtnMax = part<QPushButton>("sysbtn_max");
  m_sysbtnClose = part<QPushButton>("sysbtn_close");
  m_clientarea = part<QWidget>("clientarea");

  // Starts with the icon of the running program's file. The call is qualified because this class's
  // own setWindowIcon overloads hide the one in QMainWindow.
  QMainWindow::setWindowIcon(QFileIconProvider().icon(QFileInfo(QCoreApplication::applicationFilePath())));
  // A title that contains markup is shown letter by letter instead of being rendered.
  m_wintitlelabel->setTextFormat(Qt::PlainText);
  // The icon and the custom title stay hidden until setWindowIcon or setCustomTitlebar brings them
  // up.
  m_winiconlabel->hide();
  m_wincustomtitle->hide();

  connect(m_sysbtnMin, &QPushButton::clicked, this, &BaseWindow::onSysbtnMinClicked);
  connect(m_sysbtnMax, &QPushButton::clicked, this, &BaseWindow::onSysbtnMaxClicked);
  connect(m_sysbtnClose, &QPushButton::clicked, this, &BaseWindow::onSysbtnCloseClicked);
  // The window filters its own events, so eventFilter sees activation and state changes before
  // event() handles them.
  installEventFilter(this);

  // Linux has no native hit testing: the driver asks the same tests.
  m_mouseDriver = new FrameMouseDriver(this, [this](const QPoint& global) {
    // Resizing is asked first, so an edge that overlaps the title bar resizes instead of dragging.
    // Zero means that no edge was hit.
    if (int hit = resizeHitTest(global)) return hit;
    return dragHitTest(global) ? int(HTCAPTION) : int(HTCLIENT);
  });
  m_mouseDriver->setCaptionDoubleClickHandler([this] { captionDoubleClicked(); });
}

BaseWindow::~BaseWindow() = default;

// Reads the colour as 0xAARRGGBB and puts alpha last: 0x80FF0000 becomes rgba(255,0,0,128).
QString BaseWindow::rgbaText(unsigned color) {
  return QStringLiteral("rgba(%1,%2,%3,%4)")
      .arg((color >> 16) & 0xFF)
      .arg((color >> 8) & 0xFF)
      .arg(color & 0xFF)
      .arg((color >> 24) & 0xFF);
}

// Replaces the content of the client area. A form that cannot be loaded leaves the current content
// alone.
void BaseWindow::setupUi(QString path) {
  QWidget* content = BaseUiLoader::getInstance().loadUiFile(path);
  if (!content) return;
  QLayout* layout = m_clientarea->layout();
  if (m_clientContent) {
    layout->removeWidget(m_clientContent);
    // deleteLater waits for the event loop, so without hide the old content could still show
    // beside the new.
    m_clientContent->hide();
    m_clientContent->deleteLater();
  }
  m_clientContent = content;
  layout->addWidget(content);
}

// Reveals the custom title panel even when the widget is null. A new widget replaces the earlier
// one, which is deleted.
void BaseWindow::setCustomTitlebar(QWidget* widget) {
  m_wincustomtitle->show();
  if (!widget || widget == m_wincustomtitle) return;
  if (m_customTitlebar && m_customTitlebar != widget) {
    m_customTitlebar->hide();
    m_customTitlebar->deleteLater();
  }
  m_customTitlebar = widget;
  m_wincustomtitle->layout()->addWidget(widget);
}

// Adding to the layout gives the panel ownership of the widget.
void BaseWindow::appendTitlebarHelperWidget(QWidget* widget) {
  if (!widget || widget == m_helperbtnpanel) return;
  m_helperbtnpanel->layout()->addWidget(widget);
}

// Also schedules the widget for deletion, so the caller must not keep using it.
void BaseWindow::removeTitlebarHelperWidget(QWidget* widget) {
  if (!widget) return;
  m_helperbtnpanel->layout()->removeWidget(widget);
  widget->deleteLater();
}

void BaseWindow::setWindowTitle(const QString& title, int flags) {
  // The alignment is set on every call, whatever the other flags: leaving out TitleCentered moves
  // a centred title back to the left.
  m_wintitlelabel->setAlignment((flags & TitleCentered) ? Qt::AlignHCenter : Qt::AlignLeft);
  if (flags & TitleLabel) {
    m_titleText = title;
    m_wintitlelabel->setText(title);
  }
  if (flags & NativeTitle) {
    m_titleText = title;
    QMainWindow::setWindowTitle(title);
  }
}

void BaseWindow::setWindowTitleVisible(bool visible) { m_wintitlelabel->setVisible(visible); }

// The flags choose the target: TitleLabel sets the icon drawn in the title bar, NativeTitle the
// one the system shows, and both may be given together.
void BaseWindow::setWindowIcon(const QString& path, int flags, bool scale) {
  if (flags & TitleLabel) {
    QPixmap pixmap(path);
    // Aspect ratio is ignored, so an icon of 32 by 16 is squeezed into 16 by 16.
    if (scale) pixmap = pixmap.scaled(16, 16, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // The label takes the size of the pixmap, so an unscaled icon makes the label as large as the
    // image.
    m_winiconlabel->setFixedSize(pixmap.size());
    m_winiconlabel->setPixmap(pixmap);
    m_winiconlabel->show();
  }
  if (flags & NativeTitle) {
    m_iconPath = path;
    QMainWindow::setWindowIcon(QIcon(path));
  }
}

void BaseWindow::setWindowIcon(const QImage& image, int flags, bool scale) {
  if (flags & TitleLabel) {
    QPixmap pixmap = QPixmap::fromImage(image);
    if (scale) pixmap = pixmap.scaled(16, 16, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    m_winiconlabel->setFixedSize(pixmap.size());
    m_winiconlabel->setPixmap(pixmap);
    m_winiconlabel->show();
  }
  if (flags & NativeTitle) {
    // An image has no path, and the old one would no longer describe the icon in use.
    m_iconPath.clear();
    QMainWindow::setWindowIcon(QIcon(QPixmap::fromImage(image)));
  }
}

void BaseWindow::setWindowIconVisible(bool visible) { m_winiconlabel->setVisible(visible); }

void BaseWindow::setTitlebarHeight(int height) { m_titlebar->setFixedHeight(height); }

int BaseWindow::titlebarHeigh() const { return m_titlebar->height(); }

void BaseWindow::setTitlebarLeftMargin(int margin) {
  // Margins below 4 are raised to 4, so after setting 0 titlebarLeftMargin returns 4.
  m_icontitlepanel->setContentsMargins(qMax(4, margin), 0, 0, 0);
}

int BaseWindow::titlebarLeftMargin() const { return m_icontitlepanel->contentsMargins().left(); }

void BaseWindow::setTitlebarBackgroundColor(unsigned color) {
  m_titlebarColor = color;
  m_titlebar->setStyleSheet(QStringLiteral("#titlebar{background-color:%1;}").arg(rgbaText(color)));
}

// Replaces the whole style sheet of the visual tree, as setBackgroundBorderImage does, so the
// later of the two calls wins.
void BaseWindow::setBackgroundImage(const QString& url, bool repeatX, bool repeatY) {
  m_visualtree->setStyleSheet(QStringLiteral("#visualtree{background-image:url(%1);background-repeat:%2;}")
                                  .arg(url, repeatText(repeatX, repeatY)));
}

void BaseWindow::setBackgroundBorderImage(const QString& url, int top, int right, int bottom, int left) {
  // One arg call fills every place that carries its number, so the four widths serve both as image
  // slices and as border widths. The order is that of CSS: top, right, bottom, left.
  m_visualtree->setStyleSheet(QStringLiteral("#visualtree{border-image:url(%1) %2 %3 %4 %5;border-width:%2 %3 %4 %5;}")
                                  .arg(url)
                                  .arg(top)
                                  .arg(right)
                                  .arg(bottom)
                                  .arg(left));
}

// The mask's image, border image and colour share one style sheet, so setting one of them drops
// the others.
void BaseWindow::setBackgroundMaskImage(const QString& url, bool repeatX, bool repeatY) {
  m_visualmask->setStyleSheet(QStringLiteral("#visualmask{background-image:url(%1);background-repeat:%2;}")
                                  .arg(url, repeatText(repeatX, repeatY)));
}

void BaseWindow::setBackgroundMaskBorderImage(const QString& url, int top, int right, int bottom, int left) {
  m_visualmask->setStyleSheet(
      QStringLiteral("#visualmask{border-image:url(%1) %2 %3 %4 %5;border-width: %2 %3 %4 %5;}")
          .arg(url)
          .arg(top)
          .arg(right)
          .arg(bottom)
          .arg(left));
}

void BaseWindow::setBackgroundMaskColor(unsigned color) {
  m_visualmask->setStyleSheet(QStringLiteral("#visualmask{background-color:%1;}").arg(rgbaText(color)));
}

// Lays a coloured sheet over the visual tree. Calling it again while the mask is on reuses the
// widget but takes up the current colour and size.
void BaseWindow::setEnableWindowMask(bool enable) {
  if (enable) {
    if (!m_windowMask) {
      m_windowMask = new QWidget(m_visualtree);
      m_windowMask->setObjectName(QStringLiteral("windowmask"));
    }
    m_windowMask->setStyleSheet(
        QStringLiteral("#windowmask {background-color:%1;}").arg(rgbaText(m_windowMaskColor)));
    m_windowMask->setGeometry(m_visualtree->rect());
    m_windowMask->show();
    // Widgets added to the visual tree since the mask was made would otherwise lie above it.
    m_windowMask->raise();
  } else if (m_windowMask) {
    m_windowMask->hide();
    m_windowMask->deleteLater();
    // The widget itself goes later, in the event loop; clearing the pointer now lets the next
    // enable create a fresh one.
    m_windowMask = nullptr;
  }
}

// Ability and button change together, so no button is left for an action the window does not
// offer.
void BaseWindow::setHasMinSysButton(bool has) {
  setCanMinimize(has);
  m_sysbtnMin->setVisible(has);
}

void BaseWindow::setHasMaxSysButton(bool has) {
  setCanMaximize(has);
  m_sysbtnMax->setVisible(has);
}

void BaseWindow::setEnableMinSysButton(bool enable) { m_sysbtnMin->setEnabled(enable); }
void BaseWindow::setEnableMaxSysButton(bool enable) { m_sysbtnMax->setEnabled(enable); }
void BaseWindow::setEanbleCloseSysButton(bool enable) { m_sysbtnClose->setEnabled(enable); }
bool BaseWindow::isMinSysButtonEnabled() const { return m_sysbtnMin->isEnabled(); }
bool BaseWindow::isMaxSysButtonEnabled() const { return m_sysbtnMax->isEnabled(); }
bool BaseWindow::isCloseSysButtonEnabled() const { return m_sysbtnClose->isEnabled(); }
void BaseWindow::setMinSysButtonStyleSheet(const QString& sheet) { m_sysbtnMin->setStyleSheet(sheet); }
void BaseWindow::setMaxSysButtonStyleSheet(const QString& sheet) { m_sysbtnMax->setStyleSheet(sheet); }
void BaseWindow::setCloseSysButtonStyleSheet(const QString& sheet) { m_sysbtnClose->setStyleSheet(sheet); }

void BaseWindow::setEnableClientArea(bool enable) { m_clientarea->setEnabled(enable); }

// The height is that of the client area alone: asking for 600 with a title bar of 32 makes the
// window 632 high.
void BaseWindow::resizeClientArea(int width, int height) { resize(width, height + m_titlebar->height()); }

void BaseWindow::centerWindow(QWidget* /*unused*/) { Window::moveToScreenCenter(this); }

void BaseWindow::flashWindow() { QApplication::alert(this); }

void BaseWindow::setDisconnectMode(bool disconnected) {
  if (disconnected) close();
}

// Positions are measured from the root form's top left corner, not from the window's.
int BaseWindow::resizeHitTest(const QPoint& globalPos) const {
  Frame::ResizeRules rules;
  rules.resizeable = m_resizeable;
  rules.maximized = isMaximized();
  rules.bars = m_resizebars;
  rules.grip = m_resizeOnRightBottomCorner;
  return Frame::resizeHitTest(globalPos - m_root->mapToGlobal(QPoint(0, 0)), m_root->size(), rules);
}

// The drag area is the system button panel without the box that holds the buttons, so a press on a
// button still reaches it.
bool BaseWindow::dragHitTest(const QPoint& globalPointer) const {
  if (!m_enableDrag) return false;
  return Frame::inDragArea(m_sysbtnpanel->mapFromGlobal(globalPointer), m_sysbtnpanel->size(),
                           m_sysbtncontainer->geometry());
}

void BaseWindow::onSysbtnMinClicked() { showMinimized(); }

void BaseWindow::onSysbtnMaxClicked() {
  if (isMaximized())
    showNormal();
  else
    showMaximized();
}

void BaseWindow::onSysbtnCloseClicked() { close(); }

void BaseWindow::captionDoubleClicked() {
  // isHidden tells whether the button was hidden on purpose; unlike a test for visibility, it is
  // not affected by the window itself being hidden.
  if (!m_sysbtnMax->isHidden()) showMaximized();
}

void BaseWindow::syncMaxButton() {
  if (m_sysbtnMax->isHidden()) return;
  // While minimised, the button keeps the mark it had before, ready for when the window returns.
  if (isMinimized()) return;
  m_sysbtnMax->setChecked(isMaximized());
}

// Asks the listeners of queryClose whether the window may close. The event starts out accepted, so
// with no listener the answer is yes, and one that calls ignore vetoes it. The event lives on the
// stack, so listeners must be connected directly; a queued one would receive a dangling pointer.
bool BaseWindow::canCloseNow() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  QEvent event(type);
  event.accept();
  emit queryClose(&event);
  return event.isAccepted();
}

// A veto comes before hide-on-close, so a refused close leaves the window visible.
void BaseWindow::closeEvent(QCloseEvent* event) {
  if (!canCloseNow()) {
    event->ignore();
    return;
  }
  if (m_hideOnClose) {
    setVisible(false);
    // Ignoring the event after hiding keeps Qt from treating the window as closed, which could
    // delete it under WA_DeleteOnClose. BaseDialog therefore also checks isHidden to end its modal
    // loop.
    event->ignore();
    return;
  }
  event->accept();
}

void BaseWindow::keyPressEvent(QKeyEvent* event) {
  if (m_closeOnEscape && event->key() == Qt::Key_Escape) close();
  QWidget::keyPressEvent(event);
}

void BaseWindow::showEvent(QShowEvent* event) {
  // Spontaneous shows come from the window system, for instance on restoring, and must not move
  // the window. Clearing the flag makes the centring happen once.
  if (m_centreOnFirstShow && !event->spontaneous()) {
    m_centreOnFirstShow = false;
    if (parentWidget())
      Window::moveToParentWinCenter(this, parentWidget());
    else
      Window::moveToScreenCenter(this);
  }
  QWidget::showEvent(event);
}

bool BaseWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == this) {
    switch (event->type()) {
      case QEvent::WindowActivate: internalWindowActived(); break;
      case QEvent::WindowDeactivate: internalWindowDeactived(); break;
      // The Linux form of WM_SIZE: the window state changed.
      case QEvent::WindowStateChange: syncMaxButton(); break;
      default: break;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

bool BaseWindow::nativeEvent(const QByteArray& eventType, void* message, long* result) {
  // The title bar base gets the first look, and a message it claims goes no further.
  if (Titlebarless<BaseWindow>::nativeEvent(eventType, message, result)) return true;
  if (eventType != kWindowsMessageType || !message) return QMainWindow::nativeEvent(eventType, message, result);
  const auto* msg = static_cast<const MSG*>(message);
  switch (msg->message) {
    case WM_SIZE:
      if (!m_sysbtnMax->isHidden()) {
        // Minimising matches neither test and leaves the mark as it was.
        if (msg->wParam == SIZE_MAXIMIZED) m_sysbtnMax->setChecked(true);
        if (msg->wParam == SIZE_RESTORED) m_sysbtnMax->setChecked(false);
      }
      break;
    case WM_NCHITTEST: {
      // The two halves of lParam are signed, because screens left of or above the primary one have
      // negative coordinates: a low half of 0xFFF6 is x = -10, not 65526.
      const QPoint point(static_cast<qint16>(msg->lParam & 0xFFFF), static_cast<qint16>((msg->lParam >> 16) & 0xFFFF));
      int hit = resizeHitTest(point);
      if (!hit && dragHitTest(QCursor::pos())) hit = HTCAPTION;
      if (hit) {
        if (result) *result = hit;
        return true;
      }
      break;
    }
    case WM_NCLBUTTONDBLCLK:
      if (msg->wParam == HTCAPTION) captionDoubleClicked();
      if (result) *result = 1;
      // Claiming the message keeps the system from applying its own double-click action as well.
      return true;
    default:
      break;
  }
  return QMainWindow::nativeEvent(eventType, message, result);
}

}  // namespace UiKit
