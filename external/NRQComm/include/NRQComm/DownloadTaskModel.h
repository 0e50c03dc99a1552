#pragma once
#include "NRQComm/NRQCommExport.h"

#include <QMetaType>
#include <QString>

// One file to download: where from, where to, and what it must be.
class NRQCOMM_EXPORT DownloadTaskModel {
 public:
  // `folder` holds the file; `name` is its file name (it may carry
  // sub-folders), or "" for the last path element of the URL; `md5` ("" for
  // no check) and `size` (0 when unknown) describe the finished file.
  void Init(const QString& url, const QString& folder, const QString& md5, const QString& name, qint64 size);

  QString GetUrl() const { return url_; }
  QString GetFolder() const { return folder_; }
  QString GetMd5() const { return md5_; }
  QString GetName() const { return name_; }
  qint64 GetSize() const { return size_; }

  // The name, or the URL's last path element (decoded); "" when neither
  // gives a name that stays inside the folder.
  QString GetFileName() const;
  // Folder + "/" + file name; "" when there is no valid file name.
  QString GetFilePath() const;
  // Where the file is written until its check passed: GetFilePath() + "_tmp".
  QString GetTempFilePath() const;

 private:
  QString url_, folder_, md5_, name_;
  qint64 size_ = 0;
};

Q_DECLARE_METATYPE(DownloadTaskModel)
