#pragma once
// A named event for the page, with a list of arguments (each converted to
// its JavaScript form: maps to objects, lists to arrays).
#include <QList>
#include <QString>
#include <QVariant>

#include "QCefQuery.h"

class QCEFVIEW_EXPORT QCefEvent {
 public:
  explicit QCefEvent(const QString& name = QString()) : m_name(name) {}

  QString eventName() const { return m_name; }
  void setEventName(const QString& name) { m_name = name; }
  QList<QVariant>& arguments() { return m_arguments; }
  const QList<QVariant>& arguments() const { return m_arguments; }

 private:
  QString m_name;
  QList<QVariant> m_arguments;
};
