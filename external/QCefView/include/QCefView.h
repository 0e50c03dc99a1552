#pragma once
// A browser view (Qt WebEngine) whose page talks to native code through the
// script object "QCefClient" (see the README): the page's invoke calls and
// queries come out as signals, answers and events go back to it.
#include <QHash>
#include <QString>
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

  explicit QCefView(const QString& url = QString(), QWidget* parent = nullptr);
  ~QCefView() override;

  // Unique per view in the process, from 1 on.
  int browserId() const { return m_browserId; }

  void navigateToUrl(const QString& url);
  // The address of the page shown now (the page may have gone elsewhere).
  QString url() const;
  // The address the host last loaded (the constructor or navigateToUrl).
  QString loadedUrl() const { return m_loadedUrl; }

  // Settles the page's pending query with the result set on the query.
  // False when the query is not pending in this view (already answered,
  // from another view or from an earlier page).
  bool responseQCefQuery(const QCefQuery& query);
  // Raises the event in the page's frames. False while no page is loaded.
  bool broadcastEvent(const QCefEvent& event);

  // The view inside (for hosts that need the page itself, e.g. tests).
  QWebEngineView* webView() const { return m_view; }

 signals:
  void invokeMethod(int browserId, qint64 frameId, const QString& method, const QVariantList& arguments);
  void cefQueryRequest(int browserId, qint64 frameId, const QCefQuery& query);
  void loadFinished(bool ok);

 private:
  friend class QCefViewChannelObject;
  void pageInvoke(qint64 frameId, const QString& method, const QVariantList& arguments);
  void pageQuery(qint64 frameId, qint64 pageId, const QString& request);

  int m_browserId;
  QWebEngineView* m_view;
  QWebChannel* m_channel;
  QCefViewChannelObject* m_object;
  struct Pending {
    qint64 frameId;
    qint64 pageId;  // the id the frame's script gave the query
  };
  QHash<qint64, Pending> m_pending;  // by query id
  qint64 m_nextQueryId = 1;
  bool m_loaded = false;
  QString m_loadedUrl;
};
