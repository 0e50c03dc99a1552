#include "Gui/FEContainerBridge.h"

#include <QJsonDocument>
#include <algorithm>
#include <QMetaObject>
#include <QUrl>
#include <QVariantMap>

#include "Common/Logger.h"
#include "QCefEvent.h"
#include "QCefView.h"
#include "nrplatform/BoundedJsonQt.h"

namespace Nerith::Common {
template <>
Nerith::Gui::FEContainerBridge& HeapSingleton<Nerith::Gui::FEContainerBridge>::getInstance() {
  static std::shared_ptr<Nerith::Gui::FEContainerBridge> instance(new Nerith::Gui::FEContainerBridge(),
                                                                  [](Nerith::Gui::FEContainerBridge* p) { delete p; });
  return *instance;
}
}  // namespace Nerith::Common

namespace Nerith::Gui {
namespace {

// Queries travel through queued calls to receivers on other threads.
[[maybe_unused]] const int kQueryType = qRegisterMetaType<QCefQuery>("QCefQuery");

const char kNotMainFrame[] = "Invalid query: not sent by the main frame of the host view";
const char kForeignOrigin[] = "Invalid query: the page is not of the front end's origin";

// Scheme, host and port alike: pages of one origin.
bool sameOrigin(const QUrl& a, const QUrl& b) {
  return a.isValid() && b.isValid() && !a.scheme().isEmpty() &&
         a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
         a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(-1) == b.port(-1);
}

// Whether the object's meta-object has the method; asked first so that Qt
// warns about nothing when a receiver simply lacks it.
bool hasMethod(const QObject* object, const QString& name, const char* arguments) {
  const QByteArray signature = QMetaObject::normalizedSignature((name + arguments).toUtf8().constData());
  return object->metaObject()->indexOfMethod(signature.constData()) >= 0;
}

void refuse(QCefView* view, QCefQuery query, const QString& text) {
  query.setResponseResult(false, text, -1);
  if (view) view->responseQCefQuery(query);
}

}  // namespace

FEContainerBridge::FEContainerBridge() {
  qRegisterMetaType<QCefQuery>("QCefQuery");
}

FEContainerBridge::~FEContainerBridge() = default;

void FEContainerBridge::setBridgeHost(QCefView* view) {
  if (!view) return;
  if (m_hostView) {
    disconnect(m_hostView.data(), &QCefView::invokeMethod, this, &FEContainerBridge::onInvokeMethod);
    disconnect(m_hostView.data(), &QCefView::cefQueryRequest, this, &FEContainerBridge::onQCefQueryRequest);
  }
  connect(view, &QCefView::invokeMethod, this, &FEContainerBridge::onInvokeMethod, Qt::DirectConnection);
  connect(view, &QCefView::cefQueryRequest, this, &FEContainerBridge::onQCefQueryRequest, Qt::DirectConnection);
  m_hostView = view;
}

void FEContainerBridge::addObject(QList<QPointer<QObject>>& list, QObject* object) {
  if (!object) return;
  for (const QPointer<QObject>& entry : list) {
    if (entry.data() == object) return;
  }
  // Compared by the pointers' current values: entries of objects already
  // gone go with it. The bridge is the context, so an object that outlives
  // the bridge (a static owner at process exit) no longer reaches it.
  connect(object, &QObject::destroyed, this, [&list](QObject* gone) {
    list.erase(std::remove_if(list.begin(), list.end(),
                              [gone](const QPointer<QObject>& entry) { return entry.data() == gone || !entry; }),
               list.end());
  }, Qt::DirectConnection);
  list.append(QPointer<QObject>(object));
}

void FEContainerBridge::connectInvokableObject(QObject* object) { addObject(m_invokableObjects, object); }

void FEContainerBridge::connectQueryableObject(QObject* object) { addObject(m_queryableObjects, object); }

bool FEContainerBridge::fromHostMainFrame(int browserId, qint64 frameId) const {
  return m_hostView && browserId == m_hostView->browserId() && frameId == QCefView::MainFrameId;
}

bool FEContainerBridge::showsFrontEnd() const {
  if (!m_hostView) return false;
  const QString shown = m_hostView->url();
  const QString loaded = m_hostView->loadedUrl();
  // A view that was given no page and shows none has no origin to leave.
  if (shown.isEmpty() && loaded.isEmpty()) return true;
  return sameOrigin(QUrl(shown), QUrl(loaded));
}

void FEContainerBridge::onInvokeMethod(int browserId, qint64 frameId, const QString& method,
                                       const QVariantList& arguments) {
  if (!fromHostMainFrame(browserId, frameId)) {
    NR_LOG_ERROR << "Invoke refused, not sent by the main frame of the host view:" << method.toStdString()
                 << ", browser:" << browserId << ", frame:" << frameId;
    return;
  }
  if (!showsFrontEnd()) {
    NR_LOG_ERROR << "Invoke refused, the page is not of the front end's origin:" << method.toStdString()
                 << ", page:" << m_hostView->url().toStdString();
    return;
  }
  QJsonObject data;
  if (!arguments.isEmpty()) {
    const QVariant& first = arguments.first();
    if (first.type() != QVariant::Map) return;
    data = first.toJsonObject();
  }
  const QString name = QStringLiteral("onWebInvoke_%1").arg(method);
  const QByteArray nameBytes = name.toUtf8();
  for (int i = 0; i < m_invokableObjects.size();) {
    QPointer<QObject> object = m_invokableObjects.at(i);
    if (!object) {
      NR_LOG_ERROR << "Invalid invokable object found, remove it";
      m_invokableObjects.removeAt(i);
      continue;
    }
    if (hasMethod(object.data(), name, "(QJsonObject)"))
      QMetaObject::invokeMethod(object.data(), nameBytes.constData(), Qt::AutoConnection, Q_ARG(QJsonObject, data));
    // A receiver may have changed the list (registered or destroyed objects).
    if (i < m_invokableObjects.size() && m_invokableObjects.at(i) == object) ++i;
  }
}

void FEContainerBridge::onQCefQueryRequest(int browserId, qint64 frameId, const QCefQuery& query) {
  NR_LOG_DEBUG << "query:" << query.request().toStdString();
  if (!fromHostMainFrame(browserId, frameId)) {
    NR_LOG_ERROR << "Query refused, not sent by the main frame of the host view, browser:" << browserId
                 << ", frame:" << frameId;
    // Answered through the view it came from, so the page's promise settles.
    refuse(qobject_cast<QCefView*>(sender()), query, QString::fromLatin1(kNotMainFrame));
    return;
  }
  if (!showsFrontEnd()) {
    NR_LOG_ERROR << "Query refused, the page is not of the front end's origin:" << m_hostView->url().toStdString();
    refuse(m_hostView.data(), query, QString::fromLatin1(kForeignOrigin));
    return;
  }
  const QJsonDocument doc = nr::platform::parseQJsonBounded(query.request().toUtf8());
  if (!doc.isObject()) {
    refuse(m_hostView.data(), query, QStringLiteral("Invalid query request: object expected"));
    return;
  }
  const QJsonObject request = doc.object();
  const QJsonValue action = request.value(QStringLiteral("action"));
  if (!action.isString()) {
    refuse(m_hostView.data(), query, QStringLiteral("Invalid query: missing or invalid field `action`(string)"));
    return;
  }
  const QJsonValue data = request.value(QStringLiteral("data"));
  if (!data.isObject()) {
    refuse(m_hostView.data(), query, QStringLiteral("Invalid query: missing or invalid field `data`(object)"));
    return;
  }
  const QJsonObject dataObject = data.toObject();
  const QString name = QStringLiteral("onWebQuery_%1").arg(action.toString());
  const QByteArray nameBytes = name.toUtf8();
  for (int i = 0; i < m_queryableObjects.size();) {
    QPointer<QObject> object = m_queryableObjects.at(i);
    if (!object) {
      NR_LOG_ERROR << "Invalid queryable object found, remove it";
      m_queryableObjects.removeAt(i);
      continue;
    }
    if (hasMethod(object.data(), name, "(QJsonObject,QCefQuery)") &&
        QMetaObject::invokeMethod(object.data(), nameBytes.constData(), Qt::AutoConnection,
                                  Q_ARG(const QJsonObject&, dataObject), Q_ARG(const QCefQuery&, query)))
      return;
    ++i;
  }
  const QString notFound = QStringLiteral("Query action not found:") + action.toString();
  NR_LOG_ERROR << notFound.toStdString();
  refuse(m_hostView.data(), query, notFound);
}

bool FEContainerBridge::responseQuery(const QCefQuery& query) {
  if (!m_hostView) {
    NR_LOG_ERROR << "Invalid host view, query:" << query.request().toStdString();
    return false;
  }
  if (!m_hostView->responseQCefQuery(query)) {
    NR_LOG_ERROR << "Failed to response query:" << query.request().toStdString();
    return false;
  }
  return true;
}

void FEContainerBridge::broadCastEvent(const QString& name, const QJsonObject& arguments) {
  if (!m_hostView) {
    NR_LOG_ERROR << "Invalid host view, event:" << name.toStdString();
    return;
  }
  if (!showsFrontEnd()) {
    NR_LOG_ERROR << "Event dropped, the page is not of the front end's origin:" << name.toStdString()
                 << ", page:" << m_hostView->url().toStdString();
    return;
  }
  QCefEvent event(name);
  event.arguments().append(arguments.toVariantMap());
  m_hostView->broadcastEvent(event);
}

}  // namespace Nerith::Gui
