#pragma once
// A browser view (Qt WebEngine) whose page talks to native code through the
// script object "QCefClient" (see the README): the page's invoke calls and
// queries come out as signals, answers and events go back to it. Only the
// front end is heard: the main frame while the document there is of the
// origin of the address the host loaded (see isFrontEndPage); every other
// call comes out as callRefused and gets no answer.
#include <QHash>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QWidget>

#include "QCefEvent.h"
#include "QCefQuery.h"

class QWebEngineView;
class QWebChannel;
class QCefViewChannelObject;

class QCEFVIEW_EXPORT QCefView : public QWidget {
  Q_OBJECT

 public:
  // Frame id of a view's main frame; sub-frames get ids from 2 on, one per
  // frame window for the life of the page.
  static constexpr qint64 MainFrameId = 1;
  // The longest text (UTF-16 units) of one call: an invoke's method and JSON
  // arguments, or a query's request. The channel cannot carry much more; a
  // longer call is refused (a query is answered with a failure).
  static constexpr int MaxCallText = 16 * 1024 * 1024;

  // The origin by which pages are told apart, as one text: for http, https,
  // ws, wss and ftp the scheme, host and port ("http://host:80"; the
  // scheme's default port stands for none); for a local document (file:,
  // qrc:) the document itself, without query and fragment. Empty for
  // anything else (data:, about:, blob:, no scheme): such a page is nobody's.
  static QString originKey(const QUrl& url);
  // Whether `page` counts as the front end loaded from `frontEnd`: both
  // have the same, non-empty origin key.
  static bool isFrontEndPage(const QUrl& frontEnd, const QUrl& page);

  explicit QCefView(const QString& url = QString(), QWidget* parent = nullptr);
  ~QCefView() override;

  // Unique per view in the process, from 1 on.
  int browserId() const { return m_browserId; }

  void navigateToUrl(const QString& url);
  // The address of the page shown now (the page may have gone elsewhere).
  QString url() const;
  // The address the host last loaded (the constructor or navigateToUrl):
  // the front end.
  QString loadedUrl() const { return m_loadedUrl; }
  // Whether the document that spoke last from the main frame (it does once
  // it is up) is of the front end's origin.
  bool showsFrontEnd() const;

  // Settles the page's pending query with the result set on the query.
  // False when the query is not pending in this view (already answered,
  // from another view or from an earlier page).
  bool responseQCefQuery(const QCefQuery& query);
  // Raises the event in the page's frames. False while no page is loaded.
  bool broadcastEvent(const QCefEvent& event);

  // The view inside (for hosts that need the page itself, e.g. tests).
  QWebEngineView* webView() const { return m_view; }

 signals:
  // Calls of the front end only.
  void invokeMethod(int browserId, qint64 frameId, const QString& method, const QVariantList& arguments);
  void cefQueryRequest(int browserId, qint64 frameId, const QCefQuery& query);
  // A call that was not passed on: `kind` "invoke" or "query", the method
  // (empty for a query), the address of the document that sent it and why.
  void callRefused(int browserId, qint64 frameId, const QString& kind, const QString& method, const QString& pageUrl,
                   const QString& reason);
  void loadFinished(bool ok);

 private:
  friend class QCefViewChannelObject;
  QString pageHello(const QString& url);
  void pageInvoke(qint64 frameId, const QString& url, const QString& method, const QString& argumentsJson);
  void pageQuery(qint64 frameId, const QString& url, const QString& document, qint64 pageId, const QString& request);
  void pageOversized(qint64 frameId, const QString& url, const QString& document, const QString& kind,
                     const QString& method, qint64 pageId, qint64 size);
  // Why a call of the frame and document is not the front end's; empty
  // when it is.
  QString refusalOf(qint64 frameId, const QString& url) const;

  int m_browserId;
  QWebEngineView* m_view;
  QWebChannel* m_channel;
  QCefViewChannelObject* m_object;
  struct Pending {
    qint64 frameId;
    QString document;  // the asking document's name
    qint64 pageId;     // the id the frame's script gave the query
  };
  QHash<qint64, Pending> m_pending;  // by query id
  qint64 m_nextQueryId = 1;
  bool m_loaded = false;
  QString m_loadedUrl;
  QString m_documentUrl;  // of the document that said hello last
};
