/*
 * Draws a shadow around a content widget in a separate translucent top-level window, which also
 * serves as the resize border. WindowShadowImpl creates the shadow and attaches itself as content;
 * from then on, moves, resizes, shows and hides of the content reach the shadow through an event
 * filter or through native messages. Resizing runs the other way: a grab on the shadow's band
 * changes the shadow, and the content takes the new size. The m_placing flag keeps these two
 * directions from driving each other in a loop.
 */
#include "UiKit/ShadowFrameWindow.h"

#include "UiKit/FrameMouseDriver.h"
#include "UiKit/NativeTypes.h"
#include "UiKit/WindowShadowImpl.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QGridLayout>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace UiKit {

using namespace UiKit::Native;

namespace {

// Thickness in pixels of the grab zone, which begins at the content's right and bottom edges and
// reaches outwards into the shadow.
constexpr int kBand = 4;

}  // namespace

ShadowFrameWindow::ShadowFrameWindow(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::MSWindowsFixedSizeDialogHint | Qt::FramelessWindowHint |
                          Qt::WindowDoesNotAcceptFocus) {
  // Closing is what frees this window, so an owner calls close() and does not delete it.
  setAttribute(Qt::WA_DeleteOnClose);
  setAttribute(Qt::WA_NativeWindow);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setFocusPolicy(Qt::NoFocus);

  if (objectName().isEmpty()) setObjectName(QStringLiteral("ShadowFrameWindow"));
  resize(239, 195);
  setStyleSheet(QStringLiteral("#ShadowFrameWindow{background:transparent;}"));
  m_shadowForm.verticalLayout = new QVBoxLayout(this);
  m_shadowForm.verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
  m_shadowForm.verticalLayout->setSpacing(6);
  m_shadowForm.verticalLayout->setContentsMargins(0, 0, 0, 0);
  m_shadowForm.shadowTexture = new QWidget(this);
  m_shadowForm.shadowTexture->setObjectName(QStringLiteral("shadowTexture"));
  m_shadowForm.shadowTexture->setStyleSheet(
      QStringLiteral("#shadowTexture{border-image:url(:/uikit/images/shadow_common.png) 9 9 9 9;"
                     "border-width:9 9 9 9;}"));
  m_shadowForm.verticalLayout->addWidget(m_shadowForm.shadowTexture);
  m_shadowForm.gridLayout = new QGridLayout(m_shadowForm.shadowTexture);
  m_shadowForm.gridLayout->setObjectName(QStringLiteral("gridLayout"));
  m_shadowForm.gridLayout->setSpacing(0);
  m_shadowForm.gridLayout->setContentsMargins(11, 11, 11, 11);
  setWindowTitle(QCoreApplication::translate("ShadowFrameWindow", "ShadowFrameWindow"));
  QMetaObject::connectSlotsByName(this);

  // The window filters its own events too, which is how its resizes and activations reach the
  // second branch of eventFilter().
  installEventFilter(this);
  // Linux has no native hit testing: the driver resizes the shadow, and the
  // content follows it.
  m_mouseDriver = new FrameMouseDriver(this, [this](const QPoint& global) {
    const int hit = resizeHitTest(global);
    // Outside the bands the hit test yields 0, which is turned into HTCLIENT for the driver.
    return hit ? hit : int(HTCLIENT);
  });
}

ShadowFrameWindow::~ShadowFrameWindow() = default;

// Passing null detaches the shadow. The filter leaves the old content first, so a replaced widget
// no longer moves or hides this shadow.
void ShadowFrameWindow::setContentWidget(QWidget* content) {
  if (m_contentWindow) m_contentWindow->removeEventFilter(this);
  m_contentWindow = content;
  if (content) content->installEventFilter(this);
}

// Takes global coordinates and tests only the right and bottom bands, plus the two right-hand
// corners. With the content's right edge at x = 500, columns 500 to 503 hit and 504 does not. A
// maximized or non-resizeable shadow gives HTNOWHERE, which callers treat as zero.
int ShadowFrameWindow::resizeHitTest(const QPoint& globalPos) const {
  if (isMaximized() || !m_resizeable) return HTNOWHERE;
  const QPoint g = mapToGlobal(QPoint(0, 0));
  const int x = globalPos.x(), y = globalPos.y();
  const int top = g.y() + kShadow;
  const int right = g.x() + width() - kShadow;
  const int bottom = g.y() + height() - kShadow;
  // The right band is tested before the bottom one so that the shared corner gives HTBOTTOMRIGHT
  // rather than HTBOTTOM.
  if (right <= x && x < right + kBand) {
    if (top - kBand < y && y <= top) return HTTOPRIGHT;
    if (bottom <= y && y < bottom + kBand) return HTBOTTOMRIGHT;
    return HTRIGHT;
  }
  if (bottom <= y && y < bottom + kBand) return HTBOTTOM;
  return HTNOWHERE;
}

void ShadowFrameWindow::followContent() {
  if (!m_contentWindow || m_placing) return;
  // setGeometry() can deliver a resize to this window at once; with the flag set, contentFollows()
  // ignores it.
  m_placing = true;
  const QRect c = m_contentWindow->geometry();
  setGeometry(c.adjusted(-kShadow, -kShadow, kShadow, kShadow));
  m_placing = false;
}

// The bands only move the right and bottom edges, so the content keeps its
// place and takes the size.
void ShadowFrameWindow::contentFollows() {
  if (!m_contentWindow || m_placing) return;
  const QSize inner = size() - QSize(2 * kShadow, 2 * kShadow);
  // Equal sizes mean the resize came from following the content, so there is nothing to pass back.
  if (inner == m_contentWindow->size()) return;
  m_placing = true;
  m_contentWindow->resize(inner);
  m_placing = false;
}

void ShadowFrameWindow::showBehindContent() {
  followContent();
  show();
  // The shadow is mapped first; put the content back on top of it.
  QTimer::singleShot(0, this, [this] { keepBehindContent(); });
}

// Detaching makes shadowWindow() return null at once, even though the deletion comes later, so the
// next show of the content builds a new shadow.
void ShadowFrameWindow::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  // Gone for its content window: it deletes itself and follows no more.
  if (event->isAccepted()) setContentWidget(nullptr);
}

void ShadowFrameWindow::keepBehindContent() {
  if (m_contentWindow && m_contentWindow->isVisible()) m_contentWindow->raise();
}

bool ShadowFrameWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_contentWindow) {
    // The Linux forms of WM_WINDOWPOSCHANGED and WM_SHOWWINDOW.
    switch (event->type()) {
      case QEvent::Move:
      case QEvent::Resize: followContent(); break;
      case QEvent::Show: showBehindContent(); break;
      case QEvent::Hide: hide(); break;
      default: break;
    }
  } else if (watched == this) {
    switch (event->type()) {
      case QEvent::Resize:
        // While hidden, the shadow must not impose its size on the content; the constructor's
        // resize(), for one, is only a placeholder.
        if (isVisible()) contentFollows();
        break;
      // Never in front of the content, never the active window.
      case QEvent::MouseButtonPress:
      case QEvent::WindowActivate:
        keepBehindContent();
        // A press only restores the stacking order, while an activation is also handed on to the
        // content.
        if (m_contentWindow && event->type() == QEvent::WindowActivate) m_contentWindow->activateWindow();
        break;
      default: break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// Native counterpart of the content branch in eventFilter(). It leaves the result untouched, since
// the message still belongs to the content widget.
void ShadowFrameWindow::onContentWidgetNativeEvent(const QByteArray& eventType, void* message, long* /*result*/) {
  if (eventType != kWindowsMessageType || !message) return;
  const auto* msg = static_cast<const MSG*>(message);
  switch (msg->message) {
    case WM_WINDOWPOSCHANGED: {
      const auto* pos = reinterpret_cast<const WINDOWPOS*>(msg->lParam);
      if (!pos || !m_contentWindow || m_placing) return;
      m_placing = true;
      // Starts from the current geometry because a message flagged SWP_NOMOVE or SWP_NOSIZE
      // carries no usable position or size; that part then stays as it was.
      QRect r = geometry();
      if (!(pos->flags & SWP_NOMOVE)) r.moveTo(pos->x - kShadow, pos->y - kShadow);
      if (!(pos->flags & SWP_NOSIZE)) r.setSize(QSize(pos->cx + 2 * kShadow, pos->cy + 2 * kShadow));
      setGeometry(r);
      m_placing = false;
      break;
    }
    case WM_SHOWWINDOW:
      setVisible(msg->wParam != 0);
      break;
    default: break;
  }
}

bool ShadowFrameWindow::nativeEvent(const QByteArray& eventType, void* message, long* result) {
  if (eventType == kWindowsMessageType && message) {
    const auto* msg = static_cast<const MSG*>(message);
    if (msg->message == WM_WINDOWPOSCHANGING && msg->lParam) {
      // Altering the pending change before it is applied keeps the shadow from being restacked or
      // activated. The message then goes on to the base class.
      reinterpret_cast<WINDOWPOS*>(msg->lParam)->flags |= SWP_NOZORDER | SWP_NOACTIVATE;
    } else if (msg->message == WM_NCHITTEST) {
      // The coordinates are signed 16-bit halves, as screens left of or above the primary one have
      // negative positions: a low word of 0xFFF6 is -10, not 65526.
      const QPoint point(static_cast<qint16>(msg->lParam & 0xFFFF), static_cast<qint16>((msg->lParam >> 16) & 0xFFFF));
      if (const int hit = resizeHitTest(point)) {
        if (result) *result = hit;
        return true;
      }
    }
  }
  return QWidget::nativeEvent(eventType, message, result);
}

template <class Base>
WindowShadowImpl<Base>::WindowShadowImpl(QWidget* parent, Qt::WindowFlags flags) : Base(parent, flags) {
  makeShadow();
}

template <class Base>
WindowShadowImpl<Base>::~WindowShadowImpl() {
  if (ShadowFrameWindow* shadow = shadowWindow()) {
    // Detach before closing, so the shadow holds no filter on, or pointer to, a widget that is
    // being destroyed. The close then triggers its deletion.
    shadow->setContentWidget(nullptr);
    shadow->close();
  }
  m_shadow = nullptr;
}

template <class Base>
void WindowShadowImpl<Base>::makeShadow() {
  // The shadow gets no parent, so Qt's child cleanup won't remove it; the destructor has to close
  // it.
  m_shadow = new ShadowFrameWindow;
  m_shadow->setContentWidget(this);
  // Reapplies the stored setting, so a shadow rebuilt after a close behaves like the previous one.
  m_shadow->setResizeable(m_shadowResizeable);
}

// A closed shadow detaches itself and deletes itself later.
template <class Base>
ShadowFrameWindow* WindowShadowImpl<Base>::shadowWindow() const {
  // The pointer alone is not enough: a closed shadow may still exist until its deferred deletion,
  // but its content widget is already null.
  return m_shadow && m_shadow->contentWidget() == this ? m_shadow.data() : nullptr;
}

template <class Base>
void WindowShadowImpl<Base>::setShadowResizeable(bool resizeable) {
  // Stored even when no shadow is attached, for makeShadow() to pick up later.
  m_shadowResizeable = resizeable;
  if (ShadowFrameWindow* shadow = shadowWindow()) shadow->setResizeable(resizeable);
}

template <class Base>
void WindowShadowImpl<Base>::showEvent(QShowEvent* event) {
  // The content's show reached the filters before it came here: a shadow
  // made now has to show itself.
  const bool fresh = !shadowWindow();
  if (fresh) makeShadow();
  const QRect g = this->geometry();
  m_shadow->setGeometry(g.adjusted(-ShadowFrameWindow::kShadow, -ShadowFrameWindow::kShadow,
                                   ShadowFrameWindow::kShadow, ShadowFrameWindow::kShadow));
  // The shadow's minimum is the content's plus both margins, so dragging a band cannot ask the
  // content to go below its own minimum.
  m_shadow->setMinimumSize(this->minimumSize() + QSize(2 * ShadowFrameWindow::kShadow, 2 * ShadowFrameWindow::kShadow));
  Base::showEvent(event);
  if (fresh && m_shadow) m_shadow->showBehindContent();
}

template <class Base>
bool WindowShadowImpl<Base>::nativeEvent(const QByteArray& eventType, void* message, long* result) {
  // The shadow sees the message first, but the base class alone decides the return value.
  if (ShadowFrameWindow* shadow = shadowWindow()) shadow->onContentWidgetNativeEvent(eventType, message, result);
  return Base::nativeEvent(eventType, message, result);
}

// The template bodies live in this source file, so any other Base needs its own instantiation line
// here to link.
template class WindowShadowImpl<QWidget>;

}  // namespace UiKit
