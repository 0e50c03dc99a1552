#pragma once
// The launcher-wide manager: owner of the process's one HttpRequestManager.
#include <QMutex>
#include <QObject>

#include "LauncherExport.h"

class HttpRequestManager;

class NR_LAUNCHER_EXPORT LauncherManager : public QObject {
  Q_OBJECT
 public:
  // Created on first use (safe from any thread), never freed before exit.
  static LauncherManager* instance();

  // The shared request manager, made on the first call with cookies off.
  HttpRequestManager* GetHttpRequestManager();

 private:
  LauncherManager();
  QMutex m_mutex;
  HttpRequestManager* m_httpRequestManager = nullptr;
};
