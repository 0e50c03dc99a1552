/*
 * Connects the page in a Qt WebEngine view with native code over a web channel. Calls from the
 * page arrive at the channel object, which passes them to the view; there refusalOf checks frame
 * and origin before they become signals. Accepted queries wait in m_pending until
 * responseQCefQuery removes them and sends the result back through the channel object, while
 * events go out the same way without an entry. A new load empties the pending queries, and
 * m_loadedUrl is the address against which pages are judged.
 */
#include "QCefView.h"
#include "nrplatform/BoundedJsonQt.h"

#include <QAtomicInt>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

// The object the page's isolated script reaches through the web channel.
class QCefViewChannelObject : public QObject {
  Q_OBJECT

 public:
  explicit QCefViewChannelObject(QCefView* view) : QObject(view), m_view(view) {}

  // A document of the main frame is up: the view names its origin.
  Q_INVOKABLE QString hello(const QString& url) { return m_view->pageHello(url); }
  Q_INVOKABLE void invoke(qint64 frameId, const QString& url, const QString& document, const QString& method,
                          const QString& argumentsJson) {
    Q_UNUSED(document);
    m_view->pageInvoke(frameId, url, method, argumentsJson);
  }
  Q_INVOKABLE void query(qint64 frameId, const QString& url, const QString& document, qint64 pageId,
                         const QString& request) {
    m_view->pageQuery(frameId, url, document, pageId, request);
  }
  // A call too large to be passed on.
  Q_INVOKABLE void refuse(qint64 frameId, const QString& url, const QString& document, const QString& kind,
                          const QString& method, qint64 pageId, qint64 size) {
    m_view->pageOversized(frameId, url, document, kind, method, pageId, size);
  }

 signals:
  // Frame, document and pageId together name the asker, since the view's own query id is not sent
  // to the page.
  void queryResponse(qint64 frameId, const QString& document, qint64 pageId, bool success, const QString& response,
                     int error);
  void eventRaised(const QString& name, const QVariantList& arguments, const QString& frontEnd);

 private:
  QCefView* m_view;
};

namespace {

// fetchAndAddOrdered returns the old value, so the first view gets 1.
QAtomicInt g_nextBrowserId(1);

QString readResource(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(file.readAll());
}

const char kNotMainFrame[] = "not sent by the main frame of the host view";
const char kForeignOrigin[] = "the page is not of the front end's origin";

// One part of the page's script (see client.js), before any script of the
// page runs: the page's object in its own world of every frame, the holder
// of the web channel in a world of its own in the main frame.
QWebEngineScript clientScript(bool isolated) {
  QWebEngineScript script;
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  // This argument list directly follows the text of client.js, so that text has to end in
  // something callable. It also hands the script the same size limit that the view reports.
  const QString call = QStringLiteral("('%1', %2);\n")
                           .arg(isolated ? QStringLiteral("isolated") : QStringLiteral("page"))
                           .arg(QCefView::MaxCallText);
  const QString client = readResource(QStringLiteral(":/qcefview/client.js"));
  if (isolated) {
    script.setName(QStringLiteral("qcefview-channel"));
    script.setWorldId(QWebEngineScript::ApplicationWorld);
    script.setRunsOnSubFrames(false);
    // The web channel library goes first so that its definitions exist when the client part runs.
    script.setSourceCode(readResource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) + QStringLiteral("\n") + client +
                         call);
  } else {
    script.setName(QStringLiteral("qcefview-client"));
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(true);
    script.setSourceCode(client + call);
  }
  return script;
}

}  // namespace

QCefView::QCefView(const QString& url, QWidget* parent)
    : QWidget(parent),
      m_browserId(g_nextBrowserId.fetchAndAddOrdered(1)),
      m_view(new QWebEngineView(this)),
      m_channel(new QWebChannel(this)),
      m_object(new QCefViewChannelObject(this)) {
  // Resources in a static library are registered only on request, and this has to happen before
  // clientScript reads them.
  Q_INIT_RESOURCE(qcefview);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_view);
  m_channel->registerObject(QStringLiteral("qcefview"), m_object);
  QWebEnginePage* page = m_view->page();
  // Out of reach of the page's own scripts.
  page->setWebChannel(m_channel, QWebEngineScript::ApplicationWorld);
  page->scripts().insert(clientScript(true));
  page->scripts().insert(clientScript(false));
  connect(page, &QWebEnginePage::loadStarted, this, [this] {
    // Queries of the page that goes away can no longer be answered.
    m_loaded = false;
    m_pending.clear();
  });
  connect(page, &QWebEnginePage::loadFinished, this, [this](bool ok) {
    m_loaded = ok;
    emit loadFinished(ok);
  });
  // Navigation comes last, so the first document already finds the channel and both scripts, and
  // its load signals are heard.
  if (!url.isEmpty()) navigateToUrl(url);
}

QCefView::~QCefView() = default;

void QCefView::navigateToUrl(const QString& url) {
  const QUrl address = QUrl::fromUserInput(url);
  // Set before the load begins, so calls are measured against the new address from here on, even
  // while the old page is still shown.
  m_loadedUrl = address.toString();
  m_view->setUrl(address);
}

QString QCefView::url() const {
  return m_view->url().toString();
}

QString QCefView::originKey(const QUrl& url) {
  if (!url.isValid()) return QString();
  const QString scheme = url.scheme().toLower();
  static const QHash<QString, int> defaultPorts = {{QStringLiteral("http"), 80},
                                                   {QStringLiteral("https"), 443},
                                                   {QStringLiteral("ws"), 80},
                                                   {QStringLiteral("wss"), 443},
                                                   {QStringLiteral("ftp"), 21}};
  const auto port = defaultPorts.constFind(scheme);
  if (port != defaultPorts.constEnd()) {
    // The encoded, lower-case form gives one spelling for international host names too.
    const QString host = url.host(QUrl::FullyEncoded).toLower();
    if (host.isEmpty()) return QString();
    return scheme + QStringLiteral("://") + host + QLatin1Char(':') + QString::number(url.port(port.value()));
  }
  if (scheme == QLatin1String("file") || scheme == QLatin1String("qrc")) {
    // Files have no host to tell them apart: only the document itself counts.
    const QUrl document = url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::NormalizePathSegments);
    const QString path = document.path(QUrl::FullyDecoded);
    // A folder address names no document, so it gets no key.
    if (path.isEmpty() || path.endsWith(QLatin1Char('/'))) return QString();
    return scheme + QStringLiteral("://") + document.host(QUrl::FullyEncoded).toLower() + path;
  }
  return QString();
}

bool QCefView::isFrontEndPage(const QUrl& frontEnd, const QUrl& page) {
  const QString key = originKey(frontEnd);
  // Without the check for an empty key, a data: page would match a front end loaded from about:,
  // as both keys are empty.
  return !key.isEmpty() && key == originKey(page);
}

bool QCefView::showsFrontEnd() const {
  // m_documentUrl can still name the previous document during a load, so m_loaded has to hold as
  // well.
  return m_loaded && isFrontEndPage(QUrl(m_loadedUrl), QUrl(m_documentUrl));
}

QString QCefView::refusalOf(qint64 frameId, const QString& url) const {
  // The frame is checked first: a sub-frame is refused even when its document has the front end's
  // origin.
  if (frameId != MainFrameId) return QString::fromLatin1(kNotMainFrame);
  if (!isFrontEndPage(QUrl(m_loadedUrl), QUrl(url))) return QString::fromLatin1(kForeignOrigin);
  return QString();
}

QString QCefView::pageHello(const QString& url) {
  m_documentUrl = url;
  // The same form that broadcastEvent sends as frontEnd, so the two texts can be compared.
  return originKey(QUrl(url));
}

void QCefView::pageInvoke(qint64 frameId, const QString& url, const QString& method, const QString& argumentsJson) {
  const QString refusal = refusalOf(frameId, url);
  if (!refusal.isEmpty()) {
    emit callRefused(m_browserId, frameId, QStringLiteral("invoke"), method, url, refusal);
    return;
  }
  QJsonParseError error{};
  const QJsonDocument arguments = nr::platform::parseQJsonBounded(argumentsJson.toUtf8(), &error);
  // The arguments have to be one JSON array: [1,"a"] arrives as two values, while a bare object or
  // unreadable text is refused.
  if (!arguments.isArray()) {
    emit callRefused(m_browserId, frameId, QStringLiteral("invoke"), method, url,
                     QStringLiteral("arguments not readable: ") + error.errorString());
    return;
  }
  emit invokeMethod(m_browserId, frameId, method, arguments.array().toVariantList());
}

void QCefView::pageQuery(qint64 frameId, const QString& url, const QString& document, qint64 pageId,
                         const QString& request) {
  const QString refusal = refusalOf(frameId, url);
  if (!refusal.isEmpty()) {
    // No answer: the page's promise stays open, and nothing is kept for it.
    emit callRefused(m_browserId, frameId, QStringLiteral("query"), QString(), url, refusal);
    return;
  }
  // Ids start at 1, so a default-made query with id 0 never matches a pending one.
  const qint64 id = m_nextQueryId++;
  // Stored before the signal goes out, because a directly connected slot may answer at once.
  m_pending.insert(id, Pending{frameId, document, pageId});
  emit cefQueryRequest(m_browserId, frameId, QCefQuery(request, id, frameId, m_browserId));
}

void QCefView::pageOversized(qint64 frameId, const QString& url, const QString& document, const QString& kind,
                             const QString& method, qint64 pageId, qint64 size) {
  // Any other kind is reported as an invoke.
  const bool query = kind == QLatin1String("query");
  QString reason = refusalOf(frameId, url);
  const bool frontEnd = reason.isEmpty();
  // Size matters only for the front end; for other callers the refusal by frame or origin stays
  // the stated reason.
  if (frontEnd)
    reason = QStringLiteral("too large: %1 characters, at most %2").arg(size).arg(MaxCallText);
  emit callRefused(m_browserId, frameId, query ? QStringLiteral("query") : QStringLiteral("invoke"), method, url,
                   reason);
  // The front end learns why its query fails; nobody else hears anything.
  if (query && frontEnd)
    emit m_object->queryResponse(frameId, document, pageId, false, QStringLiteral("Query ") + reason, -1);
}

bool QCefView::responseQCefQuery(const QCefQuery& query) {
  // Each view counts its queries from 1, so the id alone could hit a different query of another
  // view.
  if (query.browserId() != m_browserId) return false;
  auto it = m_pending.find(query.id());
  if (it == m_pending.end()) return false;
  // Copied because erasing invalidates the iterator. The entry goes before the answer is sent, so
  // a second answer to the same query returns false.
  const Pending pending = it.value();
  m_pending.erase(it);
  emit m_object->queryResponse(pending.frameId, pending.document, pending.pageId, query.result(), query.response(),
                               query.error());
  return true;
}

bool QCefView::broadcastEvent(const QCefEvent& event) {
  // True only says that the event was handed to the channel, not that a document received it.
  if (!m_loaded || event.eventName().isEmpty()) return false;
  // Raised only in a document of the front end's origin, whatever the view
  // shows by the time it arrives.
  emit m_object->eventRaised(event.eventName(), event.arguments(), originKey(QUrl(m_loadedUrl)));
  return true;
}

#include "QCefView.moc"
