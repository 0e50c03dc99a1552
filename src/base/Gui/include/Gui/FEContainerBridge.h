#pragma once
// The bridge between the web front end shown in a QCefView and native Qt
// objects. Invoke calls of the page reach "onWebInvoke_<method>(QJsonObject)"
// of every registered invokable object; queries {"action", "data"} reach
// "onWebQuery_<action>(const QJsonObject&, const QCefQuery&)" of the first
// registered queryable object that has it, which answers through
// responseQuery. Only the front end is heard: the view passes on the calls
// of its main frame's documents of the origin the host loaded and refuses
// the others, which the bridge logs within bounds (once per page and call
// name, a few lines a second per page); a page of another origin is sent no
// events. The bridge owns nothing: the view and the objects are only
// watched. GUI thread only.
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <memory>

#include "Common/Singleton.h"
#include "Gui/GuiExport.h"
#include "QCefQuery.h"

class QCefView;

namespace Nerith::Gui {
class FEContainerBridge;
class RefusalLog;
}

namespace Nerith::Common {
// One bridge for every library of the process: defined once, in NRGui.
template <>
NR_GUI_EXPORT Nerith::Gui::FEContainerBridge& HeapSingleton<Nerith::Gui::FEContainerBridge>::getInstance();
}  // namespace Nerith::Common

namespace Nerith::Gui {

class NR_GUI_EXPORT FEContainerBridge : public QObject,
                                        public Common::HeapSingleton<FEContainerBridge>,
                                        public std::enable_shared_from_this<FEContainerBridge> {
  Q_OBJECT

 public:
  FEContainerBridge();
  ~FEContainerBridge() override;

  // A null view is ignored; a new view replaces (and disconnects) the old one.
  void setBridgeHost(QCefView* view);
  // Null and already registered objects are ignored; an object is dropped
  // when it is destroyed.
  void connectInvokableObject(QObject* object);
  void connectQueryableObject(QObject* object);

 public slots:
  void broadCastEvent(const QString& name, const QJsonObject& arguments);
  bool responseQuery(const QCefQuery& query);

 protected slots:
  void onInvokeMethod(int browserId, qint64 frameId, const QString& method, const QVariantList& arguments);
  void onQCefQueryRequest(int browserId, qint64 frameId, const QCefQuery& query);

 private:
  bool fromHostMainFrame(int browserId, qint64 frameId) const;
  // Logs a refused call unless its page has had its lines.
  void logRefusal(const QString& kind, const QString& method, const QString& pageUrl, const QString& reason);
  void addObject(QList<QPointer<QObject>>& list, QObject* object);

  std::unique_ptr<RefusalLog> m_refusals;
  QMetaObject::Connection m_refusedConnection;
  QPointer<QCefView> m_hostView;
  QList<QPointer<QObject>> m_invokableObjects;
  QList<QPointer<QObject>> m_queryableObjects;
};

}  // namespace Nerith::Gui
