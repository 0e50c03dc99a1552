#include "QCefView.h"

#include <QAtomicInt>
#include <QFile>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

// The object the page's script reaches through the web channel.
class QCefViewChannelObject : public QObject {
  Q_OBJECT

 public:
  explicit QCefViewChannelObject(QCefView* view) : QObject(view), m_view(view) {}

  Q_INVOKABLE void invoke(qint64 frameId, const QString& method, const QVariantList& arguments) {
    m_view->pageInvoke(frameId, method, arguments);
  }
  Q_INVOKABLE void query(qint64 frameId, qint64 pageId, const QString& request) {
    m_view->pageQuery(frameId, pageId, request);
  }

 signals:
  void queryResponse(qint64 frameId, qint64 pageId, bool success, const QString& response, int error);
  void eventRaised(const QString& name, const QVariantList& arguments);

 private:
  QCefView* m_view;
};

namespace {

QAtomicInt g_nextBrowserId(1);

QString readResource(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(file.readAll());
}

// The web channel's client followed by our page object, in every frame,
// before any script of the page runs.
QWebEngineScript clientScript() {
  QWebEngineScript script;
  script.setName(QStringLiteral("qcefview-client"));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(true);
  script.setSourceCode(readResource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) + QStringLiteral("\n") +
                       readResource(QStringLiteral(":/qcefview/client.js")));
  return script;
}

}  // namespace

QCefView::QCefView(const QString& url, QWidget* parent)
    : QWidget(parent),
      m_browserId(g_nextBrowserId.fetchAndAddOrdered(1)),
      m_view(new QWebEngineView(this)),
      m_channel(new QWebChannel(this)),
      m_object(new QCefViewChannelObject(this)) {
  Q_INIT_RESOURCE(qcefview);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_view);
  m_channel->registerObject(QStringLiteral("qcefview"), m_object);
  QWebEnginePage* page = m_view->page();
  page->setWebChannel(m_channel);
  page->scripts().insert(clientScript());
  connect(page, &QWebEnginePage::loadStarted, this, [this] {
    // Queries of the page that goes away can no longer be answered.
    m_loaded = false;
    m_pending.clear();
  });
  connect(page, &QWebEnginePage::loadFinished, this, [this](bool ok) {
    m_loaded = ok;
    emit loadFinished(ok);
  });
  if (!url.isEmpty()) navigateToUrl(url);
}

QCefView::~QCefView() = default;

void QCefView::navigateToUrl(const QString& url) {
  const QUrl address = QUrl::fromUserInput(url);
  m_loadedUrl = address.toString();
  m_view->setUrl(address);
}

QString QCefView::url() const {
  return m_view->url().toString();
}

void QCefView::pageInvoke(qint64 frameId, const QString& method, const QVariantList& arguments) {
  emit invokeMethod(m_browserId, frameId, method, arguments);
}

void QCefView::pageQuery(qint64 frameId, qint64 pageId, const QString& request) {
  const qint64 id = m_nextQueryId++;
  m_pending.insert(id, Pending{frameId, pageId});
  emit cefQueryRequest(m_browserId, frameId, QCefQuery(request, id, frameId, m_browserId));
}

bool QCefView::responseQCefQuery(const QCefQuery& query) {
  if (query.browserId() != m_browserId) return false;
  auto it = m_pending.find(query.id());
  if (it == m_pending.end()) return false;
  const Pending pending = it.value();
  m_pending.erase(it);
  emit m_object->queryResponse(pending.frameId, pending.pageId, query.result(), query.response(), query.error());
  return true;
}

bool QCefView::broadcastEvent(const QCefEvent& event) {
  if (!m_loaded || event.eventName().isEmpty()) return false;
  emit m_object->eventRaised(event.eventName(), event.arguments());
  return true;
}

#include "QCefView.moc"
