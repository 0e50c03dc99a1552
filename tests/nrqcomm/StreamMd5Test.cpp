// The downloader's MD5 against Qt's, over the lengths where padding changes
// shape and over pieces that cut whole blocks at every offset.
#include "nrplatform/Md5.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <random>

namespace {

// Feeds data to one Md5 object in pieces of a chosen size and returns the digest as hex, which the
// first test compares with Qt's. Empty data makes no add call at all, only finish. The second test
// reuses an object after finish without any reset in between.
QByteArray digestInPieces(const QByteArray& data, int piece) {
  nr::platform::Md5 md5;
  for (int at = 0; at < data.size(); at += piece) md5.add(data.constData() + at, size_t(std::min(piece, data.size() - at)));
  unsigned char d[16];
  md5.finish(d);
  return QByteArray(reinterpret_cast<const char*>(d), 16).toHex();
}

TEST(StreamMd5Test, MatchesQtForEveryLengthAndPieceSize) {
  std::mt19937 rng(7);
  QByteArray all(3 * 4096 + 17, '\0');
  for (char& c : all) c = static_cast<char>(rng());
  // Padding takes one marker byte and an 8-byte length in blocks of 64: 55 bytes still fit one
  // block (55 + 1 + 8 = 64), 56 need a second.
  const int lengths[] = {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, all.size()};
  const int pieces[] = {1, 7, 63, 64, 65, 4096, 1 << 20};
  for (int len : lengths) {
    const QByteArray data = all.left(len);
    const QByteArray want = QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
    for (int piece : pieces) EXPECT_EQ(digestInPieces(data, piece), want) << "length " << len << " piece " << piece;
  }
}

TEST(StreamMd5Test, StartsOverAfterFinish) {
  nr::platform::Md5 md5;
  unsigned char d[16];
  md5.add("stale", 5);
  md5.finish(d);
  md5.add("abc", 3);
  md5.finish(d);
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(d), 16).toHex(), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
