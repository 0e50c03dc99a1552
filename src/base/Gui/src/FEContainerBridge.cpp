/*
 * Passes calls and queries of the page to slots of registered Qt objects, and events and answers
 * back to the page. Both directions need a host view, set by setBridgeHost. An incoming call is
 * first checked for its browser and frame, then its slot name is built from the method or action
 * and looked up in each object's meta-object. An invoke goes to all objects that have the slot, a
 * query to the first that takes it. Refusals reported by the view and those found here share one
 * bounded log.
 */
#include "Gui/FEContainerBridge.h"

#include <QJsonDocument>
#include <algorithm>
#include <QMetaObject>
#include <QUrl>
#include <QVariantMap>

#include "Common/LogText.h"
#include "Common/Logger.h"
#include "QCefEvent.h"
#include "QCefView.h"
#include "RefusalLog.h"
#include "nrplatform/BoundedJsonQt.h"

namespace Nerith::Common {
// Created on first use and held by a shared pointer, which shared_from_this requires.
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

const char kNotMainFrame[] = "not sent by the main frame of the host view";

// Whether the object's meta-object has the method; asked first so that Qt
// warns about nothing when a receiver simply lacks it.
bool hasMethod(const QObject* object, const QString& name, const char* arguments) {
  // Normalizing drops const and reference from the argument types, so a slot taking const
  // QJsonObject& matches "(QJsonObject)".
  const QByteArray signature = QMetaObject::normalizedSignature((name + arguments).toUtf8().constData());
  return object->metaObject()->indexOfMethod(signature.constData()) >= 0;
}

// Takes the query by value because the result is written into it. If the view is gone, nothing is
// sent.
void refuse(QCefView* view, QCefQuery query, const QString& text) {
  query.setResponseResult(false, text, -1);
  if (view) view->responseQCefQuery(query);
}

}  // namespace

FEContainerBridge::FEContainerBridge() : m_refusals(std::make_unique<RefusalLog>()) {
  qRegisterMetaType<QCefQuery>("QCefQuery");
}

FEContainerBridge::~FEContainerBridge() = default;

void FEContainerBridge::setBridgeHost(QCefView* view) {
  if (!view) return;
  // Cutting the old links first also keeps a repeated call with the same view from connecting it
  // twice.
  if (m_hostView) {
    disconnect(m_hostView.data(), &QCefView::invokeMethod, this, &FEContainerBridge::onInvokeMethod);
    disconnect(m_hostView.data(), &QCefView::cefQueryRequest, this, &FEContainerBridge::onQCefQueryRequest);
  }
  // The lambda below cannot be named in a disconnect, so its connection is kept as a handle. On
  // the first call the handle is empty and this does nothing.
  disconnect(m_refusedConnection);
  connect(view, &QCefView::invokeMethod, this, &FEContainerBridge::onInvokeMethod, Qt::DirectConnection);
  connect(view, &QCefView::cefQueryRequest, this, &FEContainerBridge::onQCefQueryRequest, Qt::DirectConnection);
  m_refusedConnection = connect(
      view, &QCefView::callRefused, this,
      [this](int, qint64, const QString& kind, const QString& method, const QString& pageUrl, const QString& reason) {
        logRefusal(kind, method, pageUrl, reason);
      },
      Qt::DirectConnection);
  m_hostView = view;
}

void FEContainerBridge::addObject(QList<QPointer<QObject>>& list, QObject* object) {
  if (!object) return;
  for (const QPointer<QObject>& entry : list) {
    // A second entry would make the object receive each invoke twice.
    if (entry.data() == object) return;
  }
  // Compared by the pointers' current values: entries of objects already
  // gone go with it. The bridge is the context, so an object that outlives
  // the bridge (a static owner at process exit) no longer reaches it.
  connect(object, &QObject::destroyed, this, [&list](QObject* gone) {
    // Qt clears guarded pointers before it emits destroyed, so the dying object's entry is
    // normally found by being null.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [gone](const QPointer<QObject>& entry) { return entry.data() == gone || !entry; }),
               list.end());
  }, Qt::DirectConnection);
  list.append(QPointer<QObject>(object));
}

void FEContainerBridge::connectInvokableObject(QObject* object) { addObject(m_invokableObjects, object); }

void FEContainerBridge::connectQueryableObject(QObject* object) { addObject(m_queryableObjects, object); }

bool FEContainerBridge::fromHostMainFrame(int browserId, qint64 frameId) const {
  // Without a view nothing matches, so calls are refused.
  return m_hostView && browserId == m_hostView->browserId() && frameId == QCefView::MainFrameId;
}

void FEContainerBridge::logRefusal(const QString& kind, const QString& method, const QString& pageUrl,
                                   const QString& reason) {
  // A page is told apart by its origin; one without is known by its address.
  QString page = QCefView::originKey(QUrl(pageUrl));
  if (page.isEmpty()) page = pageUrl;
  // Invokes and queries are counted apart, as in "invoke:open". Queries refused for their frame
  // come without a method and share the name "query:".
  const QString name = kind + QLatin1Char(':') + method;
  qint64 notLogged = 0;
  if (!m_refusals->admit(page, name, &notLogged)) return;
  // The page chooses its address and method names, so their length in the log is limited.
  const QString shownPage = RefusalLog::cut(pageUrl, RefusalLog::kPageChars);
  QString text = kind == QLatin1String("query")
                     ? QStringLiteral("Query refused, %1:%2").arg(reason, shownPage)
                     : QStringLiteral("Invoke refused, %1:%2, page:%3")
                           .arg(reason, RefusalLog::cut(method, RefusalLog::kNameChars), shownPage);
  if (notLogged > 0) text += QStringLiteral(" (%1 more refused calls of the page not logged)").arg(notLogged);
  NR_LOG_ERROR << Nerith::Common::Log::Outside(text.toStdString());
}

void FEContainerBridge::onInvokeMethod(int browserId, qint64 frameId, const QString& method,
                                       const QVariantList& arguments) {
  if (!fromHostMainFrame(browserId, frameId)) {
    logRefusal(QStringLiteral("invoke"), method, QStringLiteral("browser %1, frame %2").arg(browserId).arg(frameId),
               QString::fromLatin1(kNotMainFrame));
    return;
  }
  // Only the first argument is used: [{"a":1},2] delivers {"a":1}. No arguments deliver an empty
  // object, while a first argument that is not a map ends the call without a log line.
  QJsonObject data;
  if (!arguments.isEmpty()) {
    const QVariant& first = arguments.first();
    if (first.type() != QVariant::Map) return;
    data = first.toJsonObject();
  }
  const QString name = QStringLiteral("onWebInvoke_%1").arg(method);
  const QByteArray nameBytes = name.toUtf8();
  // The index moves on only if the same object is still at its place. With the list [A, B], if A
  // is destroyed during its call, B moves to index 0 and is served next instead of being skipped.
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
  if (!fromHostMainFrame(browserId, frameId)) {
    // No answer for anyone but the front end.
    logRefusal(QStringLiteral("query"), QString(), QStringLiteral("browser %1, frame %2").arg(browserId).arg(frameId),
               QString::fromLatin1(kNotMainFrame));
    return;
  }
  NR_LOG_DEBUG << "query:" << query.request().toStdString();
  // Text that does not parse yields a document that is no object, so it is answered by the refusal
  // below.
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
  // Required even when the action needs no data: {"action":"ping","data":{}} reaches
  // onWebQuery_ping, but without data it is refused.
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
    // Success means the call was made or, for an object on another thread, queued. The answer is
    // the receiver's duty from then on; if the call cannot be made, the next object is tried.
    if (hasMethod(object.data(), name, "(QJsonObject,QCefQuery)") &&
        QMetaObject::invokeMethod(object.data(), nameBytes.constData(), Qt::AutoConnection,
                                  Q_ARG(const QJsonObject&, dataObject), Q_ARG(const QCefQuery&, query)))
      return;
    ++i;
  }
  const QString notFound = QStringLiteral("Query action not found:") + action.toString();
  NR_LOG_ERROR << notFound.toStdString();
  // Answers the page, which would otherwise be left waiting.
  refuse(m_hostView.data(), query, notFound);
}

// Returns false when there is no host view or the view does not take the answer.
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
  // Tested for each event, since the view may have moved to another page since the last one.
  if (!m_hostView->showsFrontEnd()) {
    NR_LOG_ERROR << "Event dropped, the page is not of the front end's origin:" << name.toStdString()
                 << ", page:" << RefusalLog::cut(m_hostView->url(), RefusalLog::kPageChars).toStdString();
    return;
  }
  QCefEvent event(name);
  // The whole object is appended as a single map, the same shape onInvokeMethod expects from the
  // page.
  event.arguments().append(arguments.toVariantMap());
  m_hostView->broadcastEvent(event);
}

}  // namespace Nerith::Gui
