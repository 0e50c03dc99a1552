#pragma once
// The unpack job of an installation on a pool thread: the payload archive is
// cut out of the installer's own file into a temporary folder beside the
// 7-Zip program and unpacked into the install folder.
#include <QObject>
#include <QRunnable>
#include <QString>

#include <functional>

class MainWindow;

// Hands tasks to Qt's global thread pool, limited to 5 threads.
class QThreadPoolManager : public QObject {
  Q_OBJECT

 public:
  static QThreadPoolManager* Instance();
  ~QThreadPoolManager() override;
  void StartTask(QRunnable* task);

 private:
  QThreadPoolManager();
};

// A pool task that runs one function and then emits finsihed with its id.
class ThradFunctionTask : public QObject, public QRunnable {
  Q_OBJECT

 public:
  ThradFunctionTask();
  void SetFunction(std::function<void()> function) { m_function = std::move(function); }
  QString Id() const { return m_id; }
  void run() override;

 signals:
  void finsihed(QString id);

 private:
  std::function<void()> m_function;
  QString m_id;
};

class UnpackJob {
 public:
  static constexpr qint64 kBlockSize = 4 * 1024 * 1024;

  // Runs on the pool thread. `window` gets the progress values (5, 15, then
  // 20…100), and every failure as its unzipError(code, text), queued.
  static void Run(const QString& installFolder, qint64 archiveOffset, qint64 archiveSize, MainWindow* window,
                  const QString& executablePath);

  // Copies `size` bytes from `offset` of `from` into `to` (in the kernel
  // where it can, else in blocks); a text saying what failed, "" when all
  // went well.
  static QString CopyRange(const QString& from, qint64 offset, qint64 size, const QString& to);
};
