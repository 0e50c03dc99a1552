#pragma once
// One query from the page: the request text, and the result that the view
// sends back with QCefView::responseQCefQuery. A copyable value; copies
// name the same pending query of the page.
#include <QMetaType>
#include <QString>

#define QCEFVIEW_EXPORT __attribute__((visibility("default")))

class QCEFVIEW_EXPORT QCefQuery {
 public:
  QCefQuery() = default;
  QCefQuery(const QString& request, qint64 id, qint64 frameId = 0, int browserId = 0)
      : m_request(request), m_id(id), m_frameId(frameId), m_browserId(browserId) {}

  // The text the page sent.
  QString request() const { return m_request; }
  // Id of the query inside its view (0: not from a page).
  qint64 id() const { return m_id; }
  qint64 frameId() const { return m_frameId; }
  int browserId() const { return m_browserId; }

  void setResponseResult(bool success, const QString& response, int error = 0) {
    m_success = success;
    m_response = response;
    m_error = error;
  }
  bool result() const { return m_success; }
  QString response() const { return m_response; }
  int error() const { return m_error; }

 private:
  QString m_request;
  qint64 m_id = 0;
  qint64 m_frameId = 0;
  int m_browserId = 0;
  bool m_success = false;
  QString m_response;
  int m_error = 0;
};

Q_DECLARE_METATYPE(QCefQuery)
