/*
 * Runs the Qt event loop from a test by polling, either until a condition holds or for a fixed
 * time.
 */
#include "nrtest/EventLoop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace nr::test {

bool waitUntil(const std::function<bool()>& cond, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!cond()) {
    if (timer.elapsed() >= timeoutMs) return cond();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // processEvents leaves objects given to deleteLater alive outside a running loop, so they are
    // deleted here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(1);
  }
  return true;
}

void spinFor(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
}

}  // namespace nr::test
