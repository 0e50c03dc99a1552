/*
 * Checks the byte format shared by RecordWriter, RecordReader and MiniCoder, and how decoded
 * references find their values again. A data area is a varint size followed by records: key
 * length, key, value length, value. Helpers build these bytes by hand, so the expected layout does
 * not depend on the coder being tested. On broken input a greedy decode keeps the records before
 * the failure, while the other mode leaves the map as it was. Engine messages collect in g_logged,
 * and the sorted decode is steered by MiniCoder settings that outlast a call, so tests that change
 * them set them again afterwards.
 */
#include "Core/EngineLog.h"
#include "Core/MiniCoder.h"

#include <gtest/gtest.h>

#include "EngineLogCapture.h"

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace mapstore;
using kvcore::g_logged;
using kvcore::logged;

namespace {

using Bytes = std::vector<uint8_t>;


class RecordCodingTest : public ::testing::Test {
 protected:
  kvcore::EngineLogCapture logCapture;
};

Bytes bufferBytes(const ByteBuffer& b) { return Bytes(b.data(), b.data() + b.length()); }

std::string text(const ByteBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.length()); }

// Runs the callback on a 32-byte stack buffer and copies out only the bytes up to the writer's
// position. A callback that writes more than 32 bytes makes the writer throw, and the exception
// reaches the test.
Bytes written(const std::function<void(RecordWriter&)>& write) {
  uint8_t buffer[32];
  RecordWriter writer(buffer, sizeof buffer);
  write(writer);
  return Bytes(buffer, buffer + writer.position());
}

// Turns an expected exception into its message, so one string comparison checks both kind and
// text. The specific handler has to come first: the std::exception handler would otherwise catch
// it too, and every failure would read as the wrong kind.
template <typename Exception>
std::string failure(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong kind: ") + e.what();
  }
  return "no exception";
}

// A data area: the size placeholder, then records.
Bytes area(std::initializer_list<Bytes> records) {
  // These four bytes are the varint of 0x00FFFFFF, far more than the records that follow, so a
  // decode that succeeds cannot be using it as a length. The first record starts at offset 4.
  Bytes out = {0xFF, 0xFF, 0xFF, 0x07};
  for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// Both lengths go out as one raw byte, which is a valid varint only up to 127. Longer keys or
// values need the varint-writing helper in SortedDecodeReadsEveryLengthForm.
Bytes record(const std::string& key, const std::string& value) {
  Bytes out = {uint8_t(key.size())};
  out.insert(out.end(), key.begin(), key.end());
  out.push_back(uint8_t(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

}  // namespace

TEST_F(RecordCodingTest, ValuesEncodeToTheirBytesAndReadBack) {
  struct Case {
    const char* name;
    std::function<void(RecordWriter&)> write;
    // Varints put the low seven bits first: 300 is 2 * 128 + 44, giving 44 | 0x80 = 0xAC, then
    // 0x02. A negative int32 is sign-extended to 64 bits and takes ten bytes. Fixed-width and
    // floating values are little-endian, so 1.5f, which is 0x3FC00000, ends in 0x3F.
    Bytes bytes;
    std::function<bool(RecordReader&)> readsBack;
  } cases[] = {
      {"uint32 127", [](RecordWriter& w) { w.writeUInt32(127); }, {0x7F},
       [](RecordReader& r) { return r.readUInt32() == 127; }},
      {"uint32 128", [](RecordWriter& w) { w.writeUInt32(128); }, {0x80, 0x01},
       [](RecordReader& r) { return r.readUInt32() == 128; }},
      {"uint32 300", [](RecordWriter& w) { w.writeUInt32(300); }, {0xAC, 0x02},
       [](RecordReader& r) { return r.readUInt32() == 300; }},
      {"uint32 0x00FFFFFF", [](RecordWriter& w) { w.writeUInt32(0x00FFFFFF); }, {0xFF, 0xFF, 0xFF, 0x07},
       [](RecordReader& r) { return r.readUInt32() == 0x00FFFFFF; }},
      {"uint32 -1", [](RecordWriter& w) { w.writeUInt32(uint32_t(-1)); }, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
       [](RecordReader& r) { return r.readUInt32() == 0xFFFFFFFFu; }},
      {"int32 -1", [](RecordWriter& w) { w.writeInt32(-1); },
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       [](RecordReader& r) { return r.readInt32() == -1; }},
      {"int32 min", [](RecordWriter& w) { w.writeInt32(INT32_MIN); },
       {0x80, 0x80, 0x80, 0x80, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       [](RecordReader& r) { return r.readInt32() == INT32_MIN; }},
      {"int64 -2", [](RecordWriter& w) { w.writeInt64(-2); },
       {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       [](RecordReader& r) { return r.readInt64() == -2; }},
      {"uint64 2^35", [](RecordWriter& w) { w.writeUInt64(uint64_t(1) << 35); }, {0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       [](RecordReader& r) { return r.readUInt64() == uint64_t(1) << 35; }},
      {"bool", [](RecordWriter& w) { w.writeBool(true); }, {0x01}, [](RecordReader& r) { return r.readBool(); }},
      {"float 1.5", [](RecordWriter& w) { w.writeFloat(1.5f); }, {0x00, 0x00, 0xC0, 0x3F},
       [](RecordReader& r) { return r.readFloat() == 1.5f; }},
      {"double 1.5", [](RecordWriter& w) { w.writeDouble(1.5); }, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F},
       [](RecordReader& r) { return r.readDouble() == 1.5; }},
      {"fixed32", [](RecordWriter& w) { w.writeFixed32(0x01020304); }, {0x04, 0x03, 0x02, 0x01},
       [](RecordReader& r) { return r.readFixed32() == 0x01020304; }},
      {"fixed64", [](RecordWriter& w) { w.writeFixed64(0x0102030405060708ull); }, {8, 7, 6, 5, 4, 3, 2, 1},
       [](RecordReader& r) { return r.readFixed64() == 0x0102030405060708ull; }},
      {"string", [](RecordWriter& w) { w.writeString("ab"); }, {0x02, 0x61, 0x62},
       [](RecordReader& r) { return r.readString() == "ab"; }},
      {"data", [](RecordWriter& w) { w.writeData(ByteBuffer("xyz", 3)); }, {0x03, 'x', 'y', 'z'},
       [](RecordReader& r) { return text(r.readData()) == "xyz"; }},
      {"raw data", [](RecordWriter& w) { w.writeRawData(ByteBuffer("q", 1)); }, {'q'},
       [](RecordReader& r) { return r.readRawByte() == 'q'; }},
  };
  for (const auto& c : cases) {
    const Bytes out = written(c.write);
    EXPECT_EQ(out, c.bytes) << c.name;
    RecordReader reader(out.data(), out.size());
    EXPECT_TRUE(c.readsBack(reader)) << c.name;
    // A value could read back correctly and still leave bytes behind; the next field would then
    // start in the wrong place.
    EXPECT_TRUE(reader.atEnd()) << c.name;
  }
}

TEST_F(RecordCodingTest, VarintSizesFollowTheSevenBitSteps) {
  // Each pair sits on one side of a step: 0x7F is the last value that fits seven bits, 0x80 the
  // first that needs a second byte.
  const std::pair<uint32_t, size_t> sizes32[] = {{0, 1},       {0x7F, 1},      {0x80, 2},      {0x3FFF, 2},
                                                 {0x4000, 3},  {0x1FFFFF, 3},  {0x200000, 4},  {0xFFFFFFF, 4},
                                                 {0x10000000, 5}, {0xFFFFFFFF, 5}};
  for (const auto& [value, bytes] : sizes32) {
    EXPECT_EQ(varintSize32(value), bytes) << value;
    // The computed size has to equal what the writer really emits. The init-capture is there
    // because C++17 lambdas cannot capture a structured binding by name.
    EXPECT_EQ(written([v = value](RecordWriter& w) { w.writeUInt32(v); }).size(), bytes) << value;
  }
  const std::pair<uint64_t, size_t> sizes64[] = {{(uint64_t(1) << 35) - 1, 5}, {uint64_t(1) << 35, 6},
                                                 {uint64_t(1) << 42, 7},       {uint64_t(1) << 49, 8},
                                                 {uint64_t(1) << 56, 9},       {(uint64_t(1) << 63) - 1, 9},
                                                 {uint64_t(1) << 63, 10},      {UINT64_MAX, 10}};
  for (const auto& [value, bytes] : sizes64) EXPECT_EQ(varintSize64(value), bytes) << value;
  // Sign extension to 64 bits makes this as long as UINT64_MAX, although the type has only 32
  // bits.
  EXPECT_EQ(varintSizeInt32(-1), 10u);
  EXPECT_EQ(varintSizeInt32(300), 2u);
}

TEST_F(RecordCodingTest, OverlongVarintsAndShortInputFail) {
  // A 32-bit read still has to step over the upper groups, because a negative int32 is stored in
  // ten bytes. Bits above the 32nd are dropped, and the sixth byte is consumed without adding
  // anything.
  const Bytes sixBytes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  RecordReader six(sixBytes.data(), sixBytes.size());
  EXPECT_EQ(six.readRawVarint32(), -1);  // the 32 low bits of the first five bytes
  EXPECT_TRUE(six.atEnd());

  // Ten bytes is the longest valid form, and here the tenth still has its continuation bit set.
  // The error is therefore about length, not about running out of input, which would be
  // std::out_of_range.
  const Bytes eleven(11, 0xFF);
  RecordReader r32(eleven.data(), eleven.size());
  EXPECT_EQ(failure<std::invalid_argument>([&] { r32.readRawVarint32(); }), "record: varint32 too long");
  RecordReader r64(eleven.data(), eleven.size());
  EXPECT_EQ(failure<std::invalid_argument>([&] { r64.readRawVarint64(); }), "record: varint64 too long");

  // The continuation bit promises a second byte that is not there. The first byte has already been
  // consumed when the read fails, hence position 1 in the message and a fresh reader for the next
  // check.
  const Bytes cut = {0x80};
  RecordReader short32(cut.data(), cut.size());
  EXPECT_EQ(failure<std::out_of_range>([&] { short32.readRawVarint32(); }), "read past end, pos: 1, m_size: 1");
  RecordReader shortFixed(cut.data(), cut.size());
  EXPECT_EQ(failure<std::out_of_range>([&] { shortFixed.readFixed32(); }), "read past end, pos: 1, m_size: 1");
}

TEST_F(RecordCodingTest, BadLengthsAndSeeksFail) {
  // The five length bytes decode to 0xFFFFFFFF, which is -1 as a signed length. It is refused as
  // negative before being compared with the bytes that remain.
  const Bytes negative = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'};
  RecordReader r1(negative.data(), negative.size());
  EXPECT_EQ(failure<std::length_error>([&] { r1.readString(); }), "record: negative length");
  const Bytes pastEnd = {0x05, 'a', 'b'};
  RecordReader r2(pastEnd.data(), pastEnd.size());
  EXPECT_EQ(failure<std::out_of_range>([&] { r2.readData(); }), "record: length past end");
  RecordReader r3(pastEnd.data(), pastEnd.size());
  // A refused seek leaves the reader where it was, while seeking exactly to the end is allowed.
  // The writer differs: its position moves even when the seek fails.
  EXPECT_EQ(failure<std::out_of_range>([&] { r3.seek(4); }), "record: no room");
  EXPECT_EQ(r3.position(), 0u);
  r3.seek(3);
  EXPECT_TRUE(r3.atEnd());
}

TEST_F(RecordCodingTest, WriterWithoutRoomFailsAtTheFirstByteThatDoesNotFit) {
  uint8_t buffer[3] = {};
  RecordWriter writer(buffer, 3);
  // 0x200000 is 2^21 and needs four varint bytes. Three go into the buffer before the fourth is
  // refused, so a failed varint write leaves a partial value behind.
  EXPECT_EQ(failure<std::out_of_range>([&] { writer.writeUInt32(0x200000); }), "m_position: 3 m_size: 3");
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{0x80, 0x80, 0x80}));
  EXPECT_EQ(writer.spaceLeft(), 0u);

  uint8_t four[4];
  RecordWriter raw(four, 4);
  raw.writeRawByte(1);
  // The block is checked as a whole against the room left, and the message still shows position 1.
  EXPECT_EQ(failure<std::out_of_range>([&] { raw.writeRawData("hello", 5); }),
            "m_position: 1, numberOfBytes: 5, m_size: 4");
  // Seeking is relative: 1 + 4 gives 5, one past the buffer. spaceLeft() must then report 0, since
  // an unsigned 4 - 5 would wrap to a huge number.
  EXPECT_EQ(failure<std::out_of_range>([&] { raw.seek(4); }), "record: no room");
  EXPECT_EQ(raw.position(), 5u);  // the position stays moved
  EXPECT_EQ(raw.spaceLeft(), 0u);
}

TEST_F(RecordCodingTest, KeyValueListEncodesRecordsAfterItsPayloadLength) {
  KeyValueList items;
  // The literal is split because "\x02ab" would be read as one long hex escape. The value already
  // carries its own length byte, so the record stores 3 as the value size and then 2 as the string
  // size.
  items.emplace_back("k", ByteBuffer("\x02" "ab", 3));  // the string "ab" as a value field
  items.emplace_back("", ByteBuffer("dropped", 7));
  items.emplace_back("n", ByteBuffer("\x01", 1));
  // The payload is 6 bytes for "k" and 4 for "n", so the leading length is 10. The item with the
  // empty key adds neither bytes nor length, and the check at the end of the test shows it is
  // dropped without a message.
  EXPECT_EQ(bufferBytes(MiniCoder::encodeObject(items)),
            (Bytes{0x0A, 0x01, 0x6B, 0x03, 0x02, 0x61, 0x62, 0x01, 0x6E, 0x01, 0x01}));
  EXPECT_EQ(bufferBytes(MiniCoder::encodeObject(KeyValueList{})), (Bytes{0x00}));
  EXPECT_EQ(bufferBytes(MiniCoder::encodeObject(ByteBuffer("ab", 2))), (Bytes{0x02, 0x61, 0x62}));

  // Unlike an item with an empty key, an empty string in a list is kept, as a single zero length
  // byte, so the decoded list has the same positions. The 200-character string needs a two-byte
  // length.
  const std::vector<std::string> strings = {"one", "", std::string(200, 'x')};
  ByteBuffer list = MiniCoder::encodeObject(strings);
  EXPECT_EQ(list.data()[0], 0xCF);  // payload 4 + 1 + 202 = 207 as a varint
  EXPECT_EQ(list.data()[1], 0x01);
  EXPECT_EQ(MiniCoder::decodeStringList(list), strings);
  EXPECT_EQ(bufferBytes(MiniCoder::encodeObject(std::vector<std::string>{})), (Bytes{0x00}));
  EXPECT_TRUE(g_logged.empty());
}

TEST_F(RecordCodingTest, DecodeKeepsTheLastRecordOfEachKey) {
  // The second "k" replaces the first, and the empty value removes "gone", so two of the five
  // records remain visible.
  const Bytes data = area({record("k", "\x02" "ab"), record("gone", "x"), record("k", "\x02" "cd"),
                           record("gone", ""), record("other", "\x05")});
  PlainMap map;
  ASSERT_TRUE(MiniCoder::decodeIntoMap(data.data(), data.size(), map, false));
  ASSERT_EQ(map.size(), 2u);
  const ValueRef& k = map.at("k");
  // The offset is that of the whole record, counted from the start of the area: 4 for the size, 6
  // for the first "k" record and 7 for the first "gone" record.
  EXPECT_EQ(k.offset, 4u + 6 + 7);
  EXPECT_EQ(k.keySize, 1u);
  // This counts everything before the value: one key length byte, one key byte and one value
  // length byte. Adding it to the offset gives the start of the value.
  EXPECT_EQ(k.computedSize, 3u);
  EXPECT_EQ(k.valueSize, 3u);
  ByteBuffer view = k.value(data.data());
  // The value is a view into the area, not a copy, so the area has to outlive it.
  EXPECT_TRUE(view.isBorrowed());
  EXPECT_EQ(view.data(), data.data() + k.offset + 3);
  EXPECT_EQ(text(view), "\x02" "cd");
  EXPECT_EQ(text(map.at("other").value(data.data())), "\x05");
}

// Random record streams over few keys (most records overwrite or delete an
// earlier one, some have no key), whole and cut at every length: an empty
// map ends up as applying the records in turn leaves it, by either decode.
TEST_F(RecordCodingTest, DecodeMatchesApplyingEveryRecordInTurn) {
  // A fixed seed makes a failing round and size reproducible.
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    const int keys = 1 + round % 9;
    std::vector<Bytes> records;
    for (int i = 0; i < 30; ++i) {
      const int k = int(random() % (keys + 1));  // k == keys: no key
      const std::string key = k == keys ? "" : "key" + std::to_string(k);
      // Lengths run from 0 to 3, so about a quarter of the records are deletions.
      records.push_back(record(key, std::string(random() % 4, char('a' + i % 26))));
    }
    // One zero byte is enough as the size varint, so records start at offset 1 here, not 4.
    Bytes data = {0x00};
    for (const Bytes& r : records) data.insert(data.end(), r.begin(), r.end());
    for (size_t size = 1; size <= data.size(); ++size) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", size " << size);
      // The model: whole records in turn; the first one cut stops it.
      std::map<std::string, std::pair<uint32_t, uint32_t>> model;  // key: offset, value size
      size_t at = 1;
      for (const Bytes& r : records) {
        // For example, a first record with key "key0" and a two-byte value takes 8 bytes: it is
        // applied from size 9 on, and at size 8 the model stays empty.
        if (at + r.size() > size) break;
        const std::string key(r.begin() + 1, r.begin() + 1 + r[0]);
        const uint32_t valueSize = r[1 + r[0]];
        if (!key.empty()) {
          if (valueSize > 0) {
            model[key] = {uint32_t(at), valueSize};
          } else {
            model.erase(key);
          }
        }
        at += r.size();
      }
      // True when the cut falls exactly between two records, which is no error for the decoder:
      // the area is then just a shorter valid one.
      const bool whole = at == size;
      // In turn, sorted, and sorted with hashes cut to 2 and 0 bits, so
      // that different keys share them; sorted with the helper thread that
      // picks the records too (at some cuts only: it starts a thread).
      struct Way {
        // Passed to setSortedDecodeRecords; 0 asks for the sorted decode however few records there
        // are.
        size_t sortedFrom;
        unsigned hashBits;
        bool helper;
      };
      for (auto [sortedFrom, hashBits, helper] : {Way{0, 64, false}, Way{0, 2, false}, Way{0, 0, false}, Way{0, 64, true}, Way{0, 0, true},
                                                  Way{MiniCoder::kDefaultSortedDecodeRecords, 64, true}}) {
        // Both setters run before the skip below. As the last way carries the default threshold,
        // each pass over the ways ends with that default in place, and only the hash bits and the
        // helper are set again after the loop.
        MiniCoder::setSortedDecodeRecords(sortedFrom);
        MiniCoder::setSortedDecodeHashBits(hashBits);
        if (helper && size != data.size() && size % 16 != 0) continue;
        MiniCoder::setDecodeHelper(helper);
        for (bool greedy : {false, true}) {
          PlainMap map;
          EXPECT_EQ(MiniCoder::decodeIntoMap(data.data(), size, map, greedy), whole);
          // Without greedy, a cut area must leave no trace in the map, even of the whole records
          // before the cut.
          if (!whole && !greedy) {
            EXPECT_TRUE(map.empty());
            continue;
          }
          std::map<std::string, std::pair<uint32_t, uint32_t>> decoded;
          // Copied into an ordered map of plain pairs so that it can be compared with the model
          // directly.
          for (const auto& [key, ref] : map) decoded[key] = {ref.offset, ref.valueSize};
          EXPECT_EQ(decoded, model) << "greedy " << greedy << ", sorted from " << sortedFrom << ", hash bits "
                                    << hashBits << ", helper " << helper;
        }
      }
      MiniCoder::setSortedDecodeHashBits(64);
      MiniCoder::setDecodeHelper(true);
    }
  }
  // The cut decodes above log their failures; those messages are expected.
  g_logged.clear();
}

// Lengths of one to five varint bytes, written short or padded: the sorted
// decode reads them as applying each record in turn does, whole and cut
// inside a long length.
TEST_F(RecordCodingTest, SortedDecodeReadsEveryLengthForm) {
  // Writes groups of seven bits until the value fits in one and the length reaches padTo. Padding
  // 3 to two bytes gives 0x83 0x00: the extra group is zero and does not change the value.
  auto varint = [](Bytes& out, uint32_t value, size_t padTo) {
    size_t n = 0;
    while (value > 127 || n + 1 < padTo) {
      out.push_back(uint8_t((value & 0x7F) | 0x80));
      value >>= 7;
      ++n;
    }
    out.push_back(uint8_t(value));
  };
  auto longRecord = [&](const std::string& key, size_t valueSize, size_t padTo = 0) {
    Bytes out;
    varint(out, uint32_t(key.size()), padTo);
    out.insert(out.end(), key.begin(), key.end());
    varint(out, uint32_t(valueSize), padTo);
    out.insert(out.end(), valueSize, uint8_t('v'));
    return out;
  };
  Bytes data = {0xFF, 0xFF, 0xFF, 0x07};
  auto add = [&](const Bytes& r) { data.insert(data.end(), r.begin(), r.end()); };
  // The sizes straddle the steps between length bytes: 127 and 128 for one to two, 16384 for the
  // first three-byte length. Each key is written five times, so the 70000-byte value should win.
  for (size_t keySize : {1, 127, 128, 300}) {
    const std::string key(keySize, char('a' + keySize % 26));
    for (size_t valueSize : {1, 127, 128, 16384, 70000}) add(longRecord(key, valueSize));
  }
  // This is the same key as the 127-byte one in the loop: 127 % 26 is 23, which gives 'x'.
  add(longRecord(std::string(127, 'x'), 0));  // removes it
  add(longRecord("p", 3, 2));                 // padded to two bytes
  add(longRecord("q", 5, 5));                 // five bytes
  add(longRecord("q", 6, 7));                 // seven: the upper bytes carry nothing
  const size_t whole = data.size();
  add(longRecord("z", 20000));
  // The 20000 value bytes and the last of the three length bytes go. What remains of the record is
  // four bytes: key length, key and two length bytes that both promise another.
  data.resize(data.size() - 20001);  // cut inside the value length

  // Restores the default threshold after each decode, so later decodes do not depend on the order
  // of the calls. Offsets and sizes are compared as well as keys, because a misread length would
  // show there first.
  auto decoded = [&](size_t size, bool greedy, size_t sortedFrom) {
    MiniCoder::setSortedDecodeRecords(sortedFrom);
    PlainMap map;
    const bool ok = MiniCoder::decodeIntoMap(data.data(), size, map, greedy);
    MiniCoder::setSortedDecodeRecords(MiniCoder::kDefaultSortedDecodeRecords);
    std::map<std::string, std::vector<uint32_t>> out;
    for (const auto& [key, ref] : map) out[key] = {ref.offset, ref.computedSize, ref.keySize, ref.valueSize};
    return std::make_pair(ok, out);
  };
  const auto inTurn = decoded(whole, false, MiniCoder::kDefaultSortedDecodeRecords);
  ASSERT_TRUE(inTurn.first);
  // Three of the four looped keys remain after the removal, plus "p" and "q".
  EXPECT_EQ(inTurn.second.size(), 5u);
  // The records after "p" take 21 and 16 bytes and "p" itself 8, which gives its offset from the
  // end. The 5 is 2 + 1 + 2: padded lengths count with the bytes they really occupy, or the value
  // would be looked for too early.
  EXPECT_EQ(inTurn.second.at("p"), (std::vector<uint32_t>{uint32_t(whole - 21 - 16 - 8), 5, 1, 3}));
  EXPECT_EQ(decoded(whole, false, 0), inTurn);
  const auto cutInTurn = decoded(data.size(), true, MiniCoder::kDefaultSortedDecodeRecords);
  EXPECT_FALSE(cutInTurn.first);
  EXPECT_EQ(cutInTurn.second, inTurn.second);
  EXPECT_EQ(decoded(data.size(), true, 0), cutInTurn);
  g_logged.clear();
}

TEST_F(RecordCodingTest, EmptyKeyRecordIsSkippedWithoutLosingStep) {
  // A record without a key still has to be stepped over in full. Skipping only its key length
  // would make the value length 3 look like the next key length. It is tried first, in the middle
  // and with an empty value.
  const Bytes data = area({record("", "\x02" "ab"), record("k", "\x02" "ab"), record("", ""), record("z", "1")});
  PlainMap map;
  ASSERT_TRUE(MiniCoder::decodeIntoMap(data.data(), data.size(), map, false));
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(text(map.at("k").value(data.data())), "\x02" "ab");
  EXPECT_EQ(text(map.at("z").value(data.data())), "1");
}

TEST_F(RecordCodingTest, CutAreaKeepsOldMapWholeOrPrefixGreedy) {
  Bytes data = area({record("a", "1"), record("b", "2222")});
  data.resize(data.size() - 2);  // cut inside the second value
  ValueRef old(3, 1, 0);
  for (bool greedy : {false, true}) {
    // Cleared for each mode, so that both must log exactly one message.
    g_logged.clear();
    PlainMap map{{"old", old}};
    EXPECT_FALSE(MiniCoder::decodeIntoMap(data.data(), data.size(), map, greedy));
    if (greedy) {
      EXPECT_EQ(map.size(), 2u);
      EXPECT_TRUE(map.count("a"));
    } else {
      EXPECT_EQ(map.size(), 1u);
    }
    // Entries that were in the map before the call survive the failure in both modes.
    EXPECT_TRUE(map.count("old"));
    EXPECT_FALSE(map.count("b"));
    ASSERT_EQ(g_logged.size(), 1u);
    EXPECT_EQ(g_logged[0], "decodeIntoMap: record: length past end");
  }
}

TEST_F(RecordCodingTest, DecodeFromAStartPositionReadsOnlyTheAppendedRecords) {
  const Bytes first = area({record("a", "1")});
  Bytes data = first;
  const Bytes appended = record("b", "2");
  data.insert(data.end(), appended.begin(), appended.end());
  PlainMap map;
  // With a start position no size varint is skipped: the decode begins directly at a record.
  ASSERT_TRUE(MiniCoder::decodeIntoMap(data.data(), data.size(), map, true, first.size()));
  ASSERT_EQ(map.size(), 1u);
  // Offsets still count from the start of the area, here 4 + 4 = 8, so old and new entries can be
  // resolved against the same base pointer.
  EXPECT_EQ(map.at("b").offset, first.size());
  // A start beyond the end is reported as a failed decode, not thrown to the caller.
  EXPECT_FALSE(MiniCoder::decodeIntoMap(data.data(), data.size(), map, true, data.size() + 1));
}

TEST_F(RecordCodingTest, KeysTooLongForSixteenBitSizesAreRefused) {
  // The limit applies to the key plus both length varints, which must fit in 16 bits. A key of
  // 65531 with a one-byte value gives 65531 + 3 + 1 = 65535 and fits; a value of 200 needs a
  // second length byte and tips it over.
  struct Case {
    size_t key, value;
    bool fits;
  } cases[] = {{65531, 1, true},   {65532, 1, false}, {65530, 200, true},
               {65531, 200, false}, {65535, 0, false}, {65536, 1, false}, {0, 1, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(ValueRef::fits(c.key, c.value), c.fits) << c.key << "/" << c.value;
    if (c.fits) {
      const ValueRef ref(c.key, c.value);
      EXPECT_EQ(ref.computedSize, c.key + varintSize32(uint32_t(c.key)) + varintSize32(uint32_t(c.value)));
    } else {
      EXPECT_THROW(ValueRef(c.key, c.value), std::length_error);
    }
  }

  // A stored key of 65536 bytes would read back as size 0: the reader refuses it.
  const std::string longKey(65536, 'k');
  // One byte of area size, then 65536 as a varint: 0x04 shifted left by 14 bits.
  Bytes data = {0x0F, 0x80, 0x80, 0x04};
  data.insert(data.end(), longKey.begin(), longKey.end());
  data.push_back(0x01);
  data.push_back('v');
  PlainMap map;
  EXPECT_FALSE(MiniCoder::decodeIntoMap(data.data(), data.size(), map, true));
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(g_logged.back(), "decodeIntoMap: record: key too long");
  // The same in an enciphered area.
  const char cipherKey[] = "record key";
  Bytes enciphered(data.size());
  AesCfbCipher(cipherKey, sizeof cipherKey - 1).encrypt(data.data(), enciphered.data(), data.size());
  // The cipher's state advances as it works, so reading needs a second object that starts where
  // the first one started.
  AesCfbCipher reading(cipherKey, sizeof cipherKey - 1);
  CryptMap crypt;
  EXPECT_FALSE(MiniCoder::decodeIntoMap(enciphered.data(), enciphered.size(), crypt, reading, true));
  EXPECT_TRUE(crypt.empty());
  EXPECT_EQ(g_logged.back(), "decodeIntoMap: record: key too long");

  KeyValueList items;
  items.emplace_back(longKey, ByteBuffer("v", 1));
  // An empty buffer marks the failure; an empty list would still encode to one zero byte.
  EXPECT_TRUE(MiniCoder::encodeObject(items).empty());
  EXPECT_EQ(g_logged.back(), "encodeObject: record: key too long");
}

TEST_F(RecordCodingTest, CryptValueRefKindsHoldOrTakeTheirBytes) {
  // 27 bytes is the most that is held inline; one more moves the value to a heap block.
  const std::string v27(27, 'i'), v28(28, 'h');
  CryptValueRef small = CryptValueRef::inMemory(v27.data(), v27.size());
  EXPECT_EQ(small.kind(), CryptValueRef::kInline);
  CryptValueRef large = CryptValueRef::inMemory(v28.data(), v28.size());
  EXPECT_EQ(large.kind(), CryptValueRef::kHeap);
  AesCfbCipher cipher("key", 3);
  // No area is needed for values held in memory, so the base pointer may be null.
  EXPECT_EQ(text(small.value(nullptr, cipher)), v27);
  EXPECT_EQ(text(large.value(nullptr, cipher)), v28);

  ByteBuffer heap(v28.data(), v28.size());
  const uint8_t* block = heap.data();
  CryptValueRef taken = CryptValueRef::fromBuffer(std::move(heap));
  EXPECT_EQ(taken.kind(), CryptValueRef::kHeap);
  EXPECT_TRUE(heap.empty());
  // The same address shows that the block was taken over, not copied, and that value() hands out a
  // view of it. That view depends on the reference staying alive.
  EXPECT_EQ(taken.value(nullptr, cipher).data(), block);
  CryptValueRef moved(std::move(taken));  // the block moves once, freed once
  EXPECT_EQ(moved.value(nullptr, cipher).data(), block);
  EXPECT_EQ(taken.valueSize(), 0u);

  CryptValueRef inlined = CryptValueRef::fromBuffer(ByteBuffer("abc", 3));
  EXPECT_EQ(inlined.kind(), CryptValueRef::kInline);
  std::string borrowedBytes(40, 'b');
  ByteBuffer borrowed(borrowedBytes.data(), borrowedBytes.size(), ByteBuffer::Mode::Borrow);
  CryptValueRef copied = CryptValueRef::fromBuffer(std::move(borrowed));
  EXPECT_EQ(copied.kind(), CryptValueRef::kHeap);
  // Overwriting the source shows that a borrowed buffer was copied. Keeping its pointer would tie
  // the reference to memory it does not own.
  borrowedBytes.assign(40, 'X');
  EXPECT_EQ(text(copied.value(nullptr, cipher)), std::string(40, 'b'));
}

TEST_F(RecordCodingTest, InFileValueIsDecipheredFromItsRecordState) {
  std::mt19937 rng(21);
  std::string value(300, '\0');
  for (auto& ch : value) ch = char(rng());
  // An enciphered area: some earlier bytes, then the record key="key".
  Bytes plain(37, 0x11);
  const size_t offset = plain.size();
  const Bytes rec = [&] {
    uint8_t buffer[400];
    RecordWriter w(buffer, sizeof buffer);
    w.writeString("key");
    w.writeString(value);
    return Bytes(buffer, buffer + w.position());
  }();
  plain.insert(plain.end(), rec.begin(), rec.end());
  Bytes stored(plain.size());
  AesCfbCipher cipher("secret", 6);
  // Enciphering in two calls lets the state be taken exactly at the start of the record; the
  // second call continues the same stream.
  cipher.encrypt(plain.data(), stored.data(), offset);
  AesCfbState atRecord;
  cipher.currentState(&atRecord);
  cipher.encrypt(plain.data() + offset, stored.data() + offset, rec.size());

  // One length byte for the key and two for the value. With the 3 key bytes, the value starts 6
  // bytes into the record.
  const uint8_t prefix = uint8_t(varintSize32(3) + varintSize32(300));
  CryptValueRef ref = CryptValueRef::inFile(prefix, 3, 300, uint32_t(offset), atRecord);
  EXPECT_EQ(ref.kind(), CryptValueRef::kInFile);
  EXPECT_EQ(ref.valueSize(), 300u);
  // The cipher passed in has already moved past the record, so the right text can only come from
  // the state saved in the reference. The result owns its memory because the area holds only
  // enciphered bytes.
  ByteBuffer out = ref.value(stored.data(), cipher);
  EXPECT_FALSE(out.isBorrowed());
  EXPECT_EQ(text(out), value);
}
