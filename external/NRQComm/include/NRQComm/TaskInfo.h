#pragma once
#include "NRQComm/NRQCommExport.h"

#include <QMetaType>
#include <QString>

// State and outcome of one download task, as the controller's signals carry it.
class NRQCOMM_EXPORT TaskInfo {
 public:
  enum ErrorCode {
    NoError = 0,
    HttpError = 8001,     // the server answered with an error status (GetHttpStatus)
    Md5Error = 8002,      // the downloaded file failed its MD5 check
    NetworkError = 8003,  // the connection failed (GetNetError: QNetworkReply::NetworkError)
    ShortBody = 8004,     // the body ended before the announced length
    WriteError = 8005,    // the file cannot be made, written or renamed (full disk)
    BadTask = 8006,       // no URL, or no file name inside the folder
    TooLarge = 8007,      // more bytes than the file's bound
  };
  enum State { Waiting = 0, Downloading = 1, Finished = 2, Cancelled = 3, Failed = 4, Checking = 5 };

  int GetGroupId() const { return groupId; }
  QString GetUrl() const { return url; }
  QString GetFilePath() const { return filePath; }
  qint64 GetFileSize() const { return fileSize; }
  int GetErrorCode() const { return errorCode; }
  int GetHttpStatus() const { return httpStatus; }
  int GetNetError() const { return netError; }
  QString GetErrorString() const { return errorString; }
  QString GetResponseHeader() const { return responseHeader; }
  QString GetIP() const { return ip; }
  int GetRetryTimes() const { return retryTimes; }
  int GetState() const { return state; }

  int groupId = -1;
  QString url;
  QString filePath;     // the finished file's path
  qint64 fileSize = 0;  // the file's size when known
  int errorCode = NoError;
  int httpStatus = 0;
  int netError = 0;
  QString errorString;
  QString responseHeader;  // "Name: value" lines of the last response, CR LF ended
  QString ip;              // the server's host
  int retryTimes = 0;
  int state = Waiting;
};

// Progress of a task group: bytes done and to do, bytes per second.
class NRQCOMM_EXPORT ProgressInfo {
 public:
  int GetGroupId() const { return groupId; }
  qint64 GetDoneSize() const { return done; }
  qint64 GetTotalSize() const { return total; }
  qint64 GetSpeed() const { return speed; }

  int groupId = -1;
  qint64 done = 0;
  qint64 total = 0;
  qint64 speed = 0;
};

Q_DECLARE_METATYPE(TaskInfo)
Q_DECLARE_METATYPE(ProgressInfo)
