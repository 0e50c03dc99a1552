// The configuration cipher, the record's conversions and the trailer search.
#include "ConfigCipher.h"
#include "FileOperator.h"
#include "InstallerConfig.h"
#include "InstallerFixture.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>

using installer_test::LogCapture;

namespace {

TEST(ConfigCipher, CrcAndTheChainedXor) {
  // 0x906E is the usual check value of CRC-16/X-25 for these nine digits.
  EXPECT_EQ(ConfigCipher::Crc16("123456789"), 0x906E);
  // key[0] is the low byte: 01 02 03 ...; body filler 00, then "AB".
  ConfigCipher cipher(Q_UINT64_C(0x0807060504030201));
  // The first two bytes are the version 03 and the flags 00, both in the clear. Each body byte is
  // then XORed with the next key byte and the enciphered byte before it: 00^01 = 01, 41^02^01 =
  // 42, 42^03^42 = 03.
  const QByteArray bytes("\x03\x00\x01\x42\x03", 5);
  EXPECT_EQ(cipher.EncipherBytes("AB", 0), bytes);
  EXPECT_EQ(cipher.DecipherBytes(bytes), QByteArray("AB"));
  EXPECT_EQ(cipher.lastError(), ConfigCipher::NoError);
}

TEST(ConfigCipher, EveryFlagCombinationReadsBack) {
  ConfigCipher cipher(Q_UINT64_C(0x1122334455667788));
  const QByteArray payload = R"({"ProductName":"QLT","I18nName":{"zh-cn":"启动器"}})";
  // The three flag bits are compression (1), CRC-16 (2) and SHA-1 (4), so 0 to 7 covers each
  // combination.
  for (int flags = 0; flags <= 7; ++flags) {
    // The last argument fixes the filler byte that begins the body. Deciphering drops it, so its
    // value must not show in the result.
    const QByteArray bytes = cipher.EncipherBytes(payload, flags, 'z');
    // The flags byte stays readable, because deciphering needs it to know which check and whether
    // compression apply.
    EXPECT_EQ(static_cast<quint8>(bytes.at(1)), flags);
    EXPECT_EQ(cipher.DecipherBytes(bytes), payload) << flags;
    // Flags 6 carry only the CRC: no 20-byte digest field after it.
    if (flags == 6) {
      // The parts are version and flags, the filler, the CRC and the payload.
      EXPECT_EQ(bytes.size(), 2 + 1 + 2 + payload.size());
    }
    if (flags == 4) {
      // With the SHA-1 flag alone, the 20-byte digest takes the place of the CRC.
      EXPECT_EQ(bytes.size(), 2 + 1 + 20 + payload.size());
    }
  }
}

// A NUL byte in the payload (which Qt's JSON parse takes inside a text)
// neither cuts the deciphered text nor the configuration read from it.
TEST(ConfigCipher, ANulByteCutsNothing) {
  // The length is given because the constructor would otherwise stop at the zero byte inside the
  // name.
  const QByteArray payload("{\"ProductName\":\"Q\0LT\",\"Publisher\":\"Nerith\"}", 43);
  ConfigCipher cipher(Q_UINT64_C(0x1122334455667788));
  // The text form is the Base64 of the enciphered bytes.
  EXPECT_EQ(cipher.DecipherText(QString::fromLatin1(cipher.EncipherBytes(payload, 0).toBase64())),
            QString::fromUtf8(payload.constData(), payload.size()));
  // The same payload goes once more through the record's own pair of functions, with a CRC, and
  // the JSON parse.
  const QString text = InstallerConfig::CipherText(payload, ConfigCipher::Crc16Check);
  InstallerConfig config;
  ASSERT_TRUE(config.LoadFromCipherText(text));
  // Four characters are expected, with the zero as the second; a compare against a bare literal
  // would see only "Q".
  EXPECT_EQ(config.ProductName, QString::fromUtf8("Q\0LT", 4));
  EXPECT_EQ(config.Publisher, "Nerith");
}

TEST(ConfigCipher, BadInputGivesNothing) {
  ConfigCipher cipher(Q_UINT64_C(0x1122334455667788));
  QByteArray bytes = cipher.EncipherBytes("{\"a\":1}", ConfigCipher::Crc16Check);
  // One flipped bit in the last byte changes only the last payload character, '}' (7D) to '|'
  // (7C), since no later byte is chained to it. The stored CRC then no longer matches.
  bytes[bytes.size() - 1] = static_cast<char>(bytes.at(bytes.size() - 1) ^ 1);
  {
    // A failed check is told through lastError alone and writes no log line, unlike the wrong
    // version below. The block ends this capture before the next one begins.
    LogCapture log;
    EXPECT_EQ(cipher.DecipherBytes(bytes), QByteArray());
    EXPECT_EQ(cipher.lastError(), ConfigCipher::CheckFailed);
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join("\n").toStdString();
  }
  QByteArray sha = cipher.EncipherBytes("{\"a\":1}", ConfigCipher::Sha1Check);
  // Byte 5 lies in the digest, which fills bytes 3 to 22 after the two clear bytes and the filler.
  // The payload is intact here, yet the result is still refused.
  sha[5] = static_cast<char>(sha.at(5) ^ 1);
  EXPECT_EQ(cipher.DecipherBytes(sha), QByteArray());
  EXPECT_EQ(cipher.lastError(), ConfigCipher::CheckFailed);
  // A CRC flag with too short a body.
  EXPECT_EQ(cipher.DecipherBytes(QByteArray("\x03\x02\x00", 3)), QByteArray());
  EXPECT_EQ(cipher.lastError(), ConfigCipher::CheckFailed);

  // Started only here, so that the warning it finds comes from the version check.
  LogCapture log;
  EXPECT_EQ(cipher.DecipherBytes(QByteArray("\x04\x00\x00\x00", 4)), QByteArray());
  EXPECT_EQ(cipher.lastError(), ConfigCipher::WrongVersion);
  EXPECT_TRUE(log.contains("warning: config cipher: unsupported format"));
  // Input too short to hold a header returns before lastError is touched, so the error of the call
  // before is still there. An empty result must not be explained by lastError alone.
  EXPECT_EQ(cipher.DecipherBytes("\x03\x00"), QByteArray());  // too short: the error stays
  EXPECT_EQ(cipher.lastError(), ConfigCipher::WrongVersion);
  // Not compressed data under the compression flag.
  EXPECT_EQ(cipher.DecipherBytes(cipher.EncipherBytes("plain", 0).replace(1, 1, "\x01")), QByteArray());
}

// A compressed payload inflates to at most a few MiB, whatever its length
// header claims; within that, the stream decides as Qt's own uncompression.
TEST(ConfigCipher, CompressedPayloadIsBoundedByItsClaimAndACap) {
  ConfigCipher cipher(Q_UINT64_C(0x1122334455667788));
  const int cap = ConfigCipher::kMaxPayloadBytes;
  // Makes valid JSON of exactly the wanted size by adding spaces, so that only the size decides
  // the outcome.
  auto json = [](int size) {
    const QByteArray head = R"({"ProductName":"QLT"})";
    return head + QByteArray(size - head.size(), ' ');
  };
  // Qt's form with its 4-byte length claim replaced.
  auto claiming = [](const QByteArray& payload, quint32 claim) {
    QByteArray packed = qCompress(payload);
    // qCompress puts the plain length in front as four bytes, high byte first. A claim of 16
    // becomes 00 00 00 10.
    for (int i = 0; i < 4; ++i) packed[i] = static_cast<char>(claim >> (24 - 8 * i));
    return packed;
  };
  // The enciphered bytes of an already compressed payload.
  auto encipher = [&cipher](const QByteArray& compressed) {
    // The payload is enciphered with flags 0 and the flag byte is set afterwards; passing the flag
    // would compress the data a second time. The patch works because the flags byte is not part of
    // the XOR chain.
    QByteArray bytes = cipher.EncipherBytes(compressed, 0);
    bytes[1] = ConfigCipher::Compressed;
    return bytes;
  };
  struct Case {
    const char* name;
    QByteArray compressed;
    int size;   // what it gives, -1 nothing
    int error;
  };
  // One size at the limit and one a single byte above it pin the limit down; the third is well
  // below it.
  const QByteArray atCap = json(cap), overCap = json(cap + 1), small = json(100000);
  const QByteArray whole = qCompress(small);
  // The zlib stream ends in a 4-byte checksum, so without its last 3 bytes it never comes to a
  // proper end.
  const QByteArray cut = whole.left(whole.size() - 3);
  // A claim above the cap is refused even for a small stream, and a stream above the cap even with
  // a small claim. A claim that is merely too small does no harm: 1024 still gives all 100000
  // bytes. The cut stream gives nothing but leaves NoError, so callers must look at the result
  // too.
  const Case cases[] = {
      {"honest claim above the cap", qCompress(overCap), -1, ConfigCipher::TooLarge},
      {"huge claim, small stream", claiming(small, 0xFFFFFFF0u), -1, ConfigCipher::TooLarge},
      {"small claim, stream above the cap", claiming(overCap, 16), -1, ConfigCipher::TooLarge},
      {"exactly the cap", qCompress(atCap), cap, ConfigCipher::NoError},
      {"small claim, stream within the cap", claiming(small, 1024), small.size(), ConfigCipher::NoError},
      {"stream cut short", cut, -1, ConfigCipher::NoError},
  };
  // One cipher serves all rows, so the row at exactly the cap also shows that TooLarge from the
  // row before it is cleared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QByteArray out = cipher.DecipherBytes(encipher(c.compressed));
    EXPECT_EQ(cipher.lastError(), c.error);
    if (c.size < 0) {
      EXPECT_TRUE(out.isEmpty());
    } else {
      EXPECT_EQ(out.size(), c.size);
      EXPECT_TRUE(out.startsWith(R"({"ProductName":"QLT"})"));
    }
  }
}

TEST(InstallerConfig, DefaultsAndConversions) {
  InstallerConfig fresh;
  EXPECT_EQ(fresh.SupportLanguage, QStringList({"zh-cn"}));
  EXPECT_EQ(fresh.DefaultLanguage, "zh-cn");
  EXPECT_FALSE(fresh.PackageType);

  // Numbers and booleans become text where the record holds text, also inside I18nName, and text
  // and numbers become booleans where it holds a flag.
  InstallerConfig c;
  EXPECT_TRUE(c.ParseJson(R"({"ProductName":"QLT","Channel":1,"SubChannel":2.5,"Region":true,
      "I18nName":{"en-us":"Launcher","x":7},"Preview":"FALSE","PackageType":3,"SupportLanguage":["en-us","ja-jp"]})"));
  EXPECT_EQ(c.ProductName, "QLT");
  EXPECT_EQ(c.Channel, "1");
  EXPECT_EQ(c.SubChannel, "2.5");
  EXPECT_EQ(c.Region, "true");
  EXPECT_EQ(c.I18nName.value("en-us"), "Launcher");
  EXPECT_EQ(c.I18nName.value("x"), "7");
  EXPECT_FALSE(c.Preview);
  EXPECT_TRUE(c.PackageType);
  EXPECT_EQ(c.SupportLanguage, QStringList({"en-us", "ja-jp"}));
  // Keys that are missing become empty, also those with other defaults.
  EXPECT_EQ(c.DefaultLanguage, "");

  // A text is false when it is empty, "0" or "false" in any case, and true otherwise, even for
  // "no". A number is false only at 0, and a missing key is false.
  const std::pair<const char*, bool> flags[] = {
      {R"({"Preview":""})", false},      {R"({"Preview":"0"})", false}, {R"({"Preview":"False"})", false},
      {R"({"Preview":"no"})", true},     {R"({"Preview":0})", false},   {R"({"Preview":-1})", true},
      {R"({"Preview":true})", true},     {R"({})", false},
  };
  for (const auto& [json, value] : flags) {
    InstallerConfig f;
    f.ParseJson(json);
    EXPECT_EQ(f.Preview, value) << json;
  }

  // JSON that does not parse leaves the record untouched, both set values and defaults.
  InstallerConfig none;
  none.ProductName = "kept";
  EXPECT_FALSE(none.ParseJson("{not json"));
  EXPECT_EQ(none.ProductName, "kept");
  EXPECT_EQ(none.SupportLanguage, QStringList({"zh-cn"}));
  // JSON that parses replaces every field tested here, so a missing SupportLanguage drops the
  // zh-cn default. The two kinds of bad input therefore leave different records.
  InstallerConfig missing;
  missing.ParseJson(R"({"ProductName":"QLT"})");
  EXPECT_TRUE(missing.SupportLanguage.isEmpty());
}

TEST(InstallerConfig, LogFormShowsItsFourteenParts) {
  InstallerConfig c;
  // The report address and the region are given values so that their absence from the log form
  // below means something.
  c.ParseJson(R"({"ProductName":"QLT","I18nName":{"en-us":"L"},"Channel":"1","Preview":true,
                  "ReportUrl":"http://report","Region":"cn"})");
  QString text;
  QDebug(&text) << c;
  EXPECT_TRUE(text.startsWith(R"( I18nNameMap=QMap(("en-us", "L")) ProductName="QLT" InstallerSingleId="")"))
      << text.toStdString();
  EXPECT_TRUE(text.contains(R"( Preview=true AppId="" CPS="" Channel="1" SubChannel="")")) << text.toStdString();
  EXPECT_FALSE(text.contains("report"));
  EXPECT_FALSE(text.contains("Region"));
}

// The search gives the offset of the mark in the whole file, not in the window, and -1 when there
// is none.
TEST(FileOperator, FindsTheLastCookieInTheLastMebibyte) {
  nr::test::TempEnv env;
  const QByteArray cookie = installer_test::int64Bytes(123456789);
  auto find = [&](const QByteArray& bytes) {
    // The length is passed along because the cookie contains zero bytes.
    const std::string path = env.writeFile("f.bin", std::string(bytes.constData(), static_cast<size_t>(bytes.size())));
    QFile f(QString::fromStdString(path));
    f.open(QIODevice::ReadOnly);
    return FileOperator::FindTrailerMark(f, 123456789);
  };
  const qint64 window = FileOperator::kTrailerWindow;
  EXPECT_EQ(find(cookie), 0);
  EXPECT_EQ(find(QByteArray(7, 'x')), -1);
  EXPECT_EQ(find(QByteArray(100, 'x') + cookie.left(7)), -1);
  // Exactly 1 MiB before the end: found; one byte earlier: not.
  QByteArray edge = QByteArray(10, 'x') + cookie + QByteArray(static_cast<int>(window - 8), 'y');
  EXPECT_EQ(find(edge), 10);
  // One more byte moves the start of the window to 11 and cuts off the first byte of the cookie.
  QByteArray outside = QByteArray(10, 'x') + cookie + QByteArray(static_cast<int>(window - 7), 'y');
  EXPECT_EQ(find(outside), -1);
  // The cookies stand at 3 and at 3 + 8 + 5 = 16; the later one wins.
  EXPECT_EQ(find(QByteArray(3, 'a') + cookie + QByteArray(5, 'b') + cookie + QByteArray(2, 'c')), 16);
}

TEST(FileOperator, ReadsNumbersAndTextsWithoutRunningPastTheEnd) {
  // The numbers take bytes 0 to 7 and 8 to 15, the six text bytes 16 to 21, the claimed length of
  // 50 bytes 22 to 29, and only five bytes follow it.
  QByteArray bytes = installer_test::int64Bytes(-2) + installer_test::int64Bytes(6) + QByteArray("ab\0cd!", 6) +
                     installer_test::int64Bytes(50) + "short";
  QBuffer dev(&bytes);
  dev.open(QIODevice::ReadOnly);
  EXPECT_EQ(FileOperator::ReadInt64(dev), -2);
  bool ok = false;
  // All six bytes are consumed although two are returned; otherwise the next read would take "cd!"
  // as part of a length.
  EXPECT_EQ(FileOperator::ReadText(dev, 1024, &ok), "ab");  // up to the zero byte
  EXPECT_TRUE(ok);
  // 50 is within the 1024 allowed, but the device has only 5 bytes left, and no partial text is
  // given.
  EXPECT_EQ(FileOperator::ReadText(dev, 1024, &ok), "");  // cut short
  EXPECT_FALSE(ok);
  EXPECT_EQ(FileOperator::ReadInt64(dev, &ok), 0);  // at the end
  EXPECT_FALSE(ok);
  // All 2000 bytes are there this time, so it is the limit of 1024 that refuses the text.
  QByteArray big = installer_test::int64Bytes(2000) + QByteArray(2000, 'a');
  QBuffer bigDev(&big);
  bigDev.open(QIODevice::ReadOnly);
  EXPECT_EQ(FileOperator::ReadText(bigDev, 1024, &ok), "");  // longer than allowed
  EXPECT_FALSE(ok);
}

}  // namespace
