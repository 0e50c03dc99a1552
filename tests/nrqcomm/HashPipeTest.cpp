// The downloader's hash pipe: streams spread over its hashing threads, and
// each digest is that of its own stream's bytes only.
#include "HashPipe.h"
#include "nrtest/TempEnv.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

QByteArray randomData(qint64 n, unsigned seed) { return QByteArray::fromStdString(nr::test::randomBytes(size_t(n), seed)); }

QString md5Hex(const QByteArray& data) {
  return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// Feeds a stream in pieces of the size a transfer hands over.
void feed(HashPipe& pipe, const QByteArray& data) {
  for (int at = 0; at < data.size(); at += CURL_MAX_WRITE_SIZE)
    pipe.add(data.constData() + at, std::min<qint64>(CURL_MAX_WRITE_SIZE, data.size() - at));
}

TEST(HashPipeTest, StreamsGoWholeToTheLeastBusyHasherAndAnAbandonedOneLeavesNoBytes) {
  constexpr qint64 kMiB = 1 << 20;
  HashPipe pipe(3);
  // Every hasher holds its first item until the gate opens, so each new
  // stream finds the others busy.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::set<std::thread::id> hashers;
  pipe.setBeforeHash([&] {
    std::unique_lock<std::mutex> lock(m);
    hashers.insert(std::this_thread::get_id());
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  });

  // Seven blocks in all while the gate is shut (the pipe has eight).
  struct Stream {
    QByteArray data;
    quint64 ticket;
  };
  std::vector<Stream> streams;
  const qint64 sizes[] = {kMiB + kMiB / 2, 2 * kMiB + kMiB / 2, kMiB, kMiB};
  for (qint64 size : sizes) {
    Stream s{randomData(size, unsigned(size)), 0};
    pipe.reset(size);
    feed(pipe, s.data);
    s.ticket = pipe.finish();
    ASSERT_NE(s.ticket, 0u);
    streams.push_back(s);
  }
  // A stream of unknown size given up part way, then one in its place:
  // the eighth block.
  pipe.reset(-1);
  feed(pipe, randomData(kMiB / 4, 1));
  Stream last{randomData(kMiB / 3, 2), 0};
  pipe.reset(-1);
  feed(pipe, last.data);
  last.ticket = pipe.finish();
  streams.push_back(last);

  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return hashers.size() == 3; }));
    open = true;
  }
  cv.notify_all();
  for (size_t i = 0; i < streams.size(); ++i) EXPECT_EQ(pipe.take(streams[i].ticket), md5Hex(streams[i].data)) << i;
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(hashers.size(), 3u);  // never more than asked for
}

TEST(HashPipeTest, SmallStreamIsHashedOnTheCallersThread) {
  HashPipe pipe(2);
  bool handedOver = false;
  pipe.setBeforeHash([&] { handedOver = true; });
  const QByteArray data = randomData(40 << 10, 3);
  pipe.reset(data.size());
  feed(pipe, data);
  EXPECT_EQ(pipe.take(pipe.finish()), md5Hex(data));
  EXPECT_FALSE(handedOver);
  EXPECT_EQ(pipe.take(0), QString());  // a stream that failed has no digest
}

}  // namespace
