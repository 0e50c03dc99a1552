#include "QtSingleApplication.h"

#include "nrplatform/NamedMutex.h"
#include "nrplatform/Paths.h"
#include "nrplatform/SocketPaths.h"

#include <QDataStream>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QtEndian>

// A message is a 32-bit big-endian length and that many UTF-8 bytes; the
// receiver answers one byte once it has the whole message.
static constexpr quint32 kMaxMessage = 1 << 20;

QString QtSingleApplication::socketPath(const QString& id) {
  // A hash keeps the path short enough for a socket address.
  quint64 h = 14695981039346656037ull;
  for (const char c : id.toUtf8()) {
    h ^= quint8(c);
    h *= 1099511628211ull;
  }
  // A deep run-time folder is reached through a descriptor of it.
  return QString::fromStdString(nr::platform::socketAddressPath(
      nr::platform::runtimeDir(), QStringLiteral("qsa-%1.sock").arg(h, 16, 16, QLatin1Char('0')).toStdString()));
}

QtSingleApplication::QtSingleApplication(const QString& id, int& argc, char** argv)
    : QApplication(argc, argv), appId(id) {
  int err = 0;
  mutex = nr::platform::NamedMutex::open("qtsingleapp-" + id.toStdString(), &err);
  if (mutex && !mutex->tryLock()) {
    running = true;
    return;
  }
  // First of its id (or no mutex could be made: run alone).
  server = new QLocalServer(this);
  server->setSocketOptions(QLocalServer::UserAccessOption);
  const QString path = socketPath(id);
  QLocalServer::removeServer(path);  // left by a dead first process
  if (!server->listen(path)) qWarning("QtSingleApplication: cannot listen on %s", qPrintable(path));
  connect(server, &QLocalServer::newConnection, this, &QtSingleApplication::OnNewConnection);
}

QtSingleApplication::~QtSingleApplication() {
  if (server) server->close();
}

bool QtSingleApplication::sendMessage(const QString& message, int timeout) {
  if (!running) return false;
  const QDeadlineTimer deadline(timeout);
  QLocalSocket socket;
  // The first process may hold the mutex a moment before it listens.
  for (;;) {
    socket.connectToServer(socketPath(appId));
    if (socket.waitForConnected(int(qMax<qint64>(1, deadline.remainingTime())))) break;
    if (deadline.hasExpired()) return false;
    QThread::msleep(20);
  }
  const QByteArray text = message.toUtf8();
  QByteArray frame(4, '\0');
  qToBigEndian(quint32(text.size()), frame.data());
  frame += text;
  socket.write(frame);
  while (socket.bytesToWrite() > 0)
    if (!socket.waitForBytesWritten(int(qMax<qint64>(1, deadline.remainingTime())))) return false;
  if (!socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) return false;
  return socket.read(1).size() == 1;
}

void QtSingleApplication::OnNewConnection() {
  while (QLocalSocket* socket = server->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { ReadFrom(socket); });
    ReadFrom(socket);
  }
}

void QtSingleApplication::ReadFrom(QLocalSocket* socket) {
  if (socket->bytesAvailable() < 4) return;
  char head[4];
  socket->peek(head, 4);
  const quint32 length = qFromBigEndian<quint32>(head);
  if (length > kMaxMessage) {
    socket->abort();
    return;
  }
  if (socket->bytesAvailable() < qint64(4 + length)) return;
  socket->read(4);
  const QString message = QString::fromUtf8(socket->read(length));
  socket->write("1", 1);
  socket->flush();
  socket->disconnectFromServer();
  emit messageReceived(message);
}
