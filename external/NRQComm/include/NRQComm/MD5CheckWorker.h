#pragma once
#include "NRQComm/NRQCommExport.h"

#include <QObject>
#include <QString>

#include <memory>

// Computes file MD5s. GetMd5 runs synchronously on the calling thread and
// streams the file through one read buffer and one digest context that the
// object keeps from call to call; an object serves one run at a time (make
// one per thread when several threads hash at once).
class NRQCOMM_EXPORT MD5CheckWorker : public QObject {
  Q_OBJECT
 public:
  explicit MD5CheckWorker(QObject* parent = nullptr);
  ~MD5CheckWorker() override;

  // Lower-case hex MD5 of the file's bytes; "" when it cannot be read.
  QString GetMd5(const QString& path);
  // The same for a path already in the file system's encoding
  // (QFile::encodeName): the 16 bytes of the MD5, false when it cannot be read.
  bool GetMd5Bytes(const char* nativePath, unsigned char digest[16]);
  // The same for a file open for reading, from its start; the file stays open.
  bool GetMd5BytesOfFile(int fd, unsigned char digest[16]);
  // Lower-case hex of a 16-byte MD5.
  static QString Md5Hex(const unsigned char digest[16]);

 private:
  struct Digest;
  std::unique_ptr<char[]> m_buffer;  // made on first use, not cleared
  std::unique_ptr<Digest> m_digest;  // made on first use
};
