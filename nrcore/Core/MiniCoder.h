#pragma once
// The record coding of the store: base-128 varints and little-endian
// fixed-width numbers without field tags, the readers and writers over a
// fixed memory region, the references the key maps hold per key, and the
// encoder and decoder of whole lists and data areas.
//
// A record is: varint32 key length, key bytes, varint32 value length,
// value bytes (a value length of 0 removes the key). Errors are exceptions
// of the standard kinds; encodeObject() and decodeIntoMap() catch and log
// them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Core/AesCfb.h"
#include "Core/ByteBuffer.h"

namespace mapstore {

// Bytes a varint of the value takes.
size_t varintSize32(uint32_t value);
size_t varintSize64(uint64_t value);
// A negative int32 is written as its 64-bit sign extension: 10 bytes.
size_t varintSizeInt32(int32_t value);

// Writes into [base, base + size). Every write checks for room first and
// throws std::out_of_range when there is none (bytes before it stay).
class RecordWriter {
 public:
  RecordWriter(uint8_t* base, size_t size) : base_(base), m_size(size) {}

  void writeRawByte(uint8_t value);
  void writeBool(bool value) { writeRawByte(value ? 1 : 0); }
  void writeRawVarint32(int32_t value);  // the value's unsigned 32-bit bits
  void writeRawVarint64(uint64_t value);
  void writeInt32(int32_t value);
  void writeUInt32(uint32_t value) { writeRawVarint32(int32_t(value)); }
  void writeInt64(int64_t value) { writeRawVarint64(uint64_t(value)); }
  void writeUInt64(uint64_t value) { writeRawVarint64(value); }
  void writeFixed32(uint32_t value);
  void writeFixed64(uint64_t value);
  void writeFloat(float value);
  void writeDouble(double value);
  void writeRawData(const void* data, size_t length);
  void writeRawData(const ByteBuffer& data) { writeRawData(data.data(), data.length()); }
  // Length prefix, then the bytes.
  void writeData(const void* data, size_t length);
  void writeData(const ByteBuffer& data) { writeData(data.data(), data.length()); }
  void writeString(const std::string& text) { writeData(text.data(), text.size()); }
  // Moves the position on; throws "record: no room" past the end (the
  // position stays moved).
  void seek(size_t count);

  uint8_t* current() const { return base_ + m_position; }
  size_t spaceLeft() const { return m_position < m_size ? m_size - m_position : 0; }
  size_t position() const { return m_position; }
  size_t size() const { return m_size; }

 private:
  uint8_t* base_;
  size_t m_size;
  size_t m_position = 0;
};

struct ValueRef;

// Reads from [base, base + size).
class RecordReader {
 public:
  RecordReader(const uint8_t* base, size_t size) : base_(base), m_size(size) {}

  uint8_t readRawByte();
  int32_t readRawVarint32();
  uint64_t readRawVarint64();
  bool readBool() { return readRawVarint32() != 0; }
  int32_t readInt32() { return readRawVarint32(); }
  uint32_t readUInt32() { return uint32_t(readRawVarint32()); }
  int64_t readInt64() { return int64_t(readRawVarint64()); }
  uint64_t readUInt64() { return readRawVarint64(); }
  uint32_t readFixed32();
  uint64_t readFixed64();
  float readFloat();
  double readDouble();
  ByteBuffer readData();  // a copy
  std::string readString();
  // A record's key: sets the reference's offset (at the length prefix) and
  // key size. A key too long for the reference's 16-bit sizes is an error.
  std::string readKey(ValueRef& ref);
  // The same into `key`, whose buffer is reused.
  void readKey(ValueRef& ref, std::string& key);
  // The same as a view of the bytes in place.
  void readKey(ValueRef& ref, std::string_view& key);
  // The value after the key: sets computed size and value size, skips it.
  void readValue(ValueRef& ref);
  // Skips a whole record (key and value).
  void skipRecord();
  void seek(size_t count);
  bool atEnd() const { return m_position == m_size; }
  size_t position() const { return m_position; }
  size_t size() const { return m_size; }
  const uint8_t* data() const { return base_; }

 private:
  size_t readLength();

  const uint8_t* base_;
  size_t m_size;
  size_t m_position = 0;
};

// Where a value of a plain store lies, relative to the data area.
struct ValueRef {
  uint16_t computedSize = 0;  // key length prefix + key + value length prefix
  uint16_t keySize = 0;
  uint32_t valueSize = 0;
  uint32_t offset = 0;  // the record's first byte

  ValueRef() = default;
  // Throws std::length_error when the record header does not fit (fits()).
  ValueRef(size_t keyLength, size_t valueLength, uint32_t offset = 0);

  // Whether a record with these lengths can be referenced: its header
  // (both length prefixes and the key) must stay within 16 bits. Writers
  // refuse every key for which this is false, so that sizes never wrap.
  static bool fits(size_t keyLength, size_t valueLength);

  // The value bytes in the area, not copied.
  ByteBuffer value(const uint8_t* area) const {
    return ByteBuffer(area + offset + computedSize, valueSize, ByteBuffer::Mode::Borrow);
  }
};

// Where a value of an enciphered store is: deciphered in memory (short
// values), or still in the file with the cipher state at its record.
class CryptValueRef {
 public:
  enum Kind : uint8_t { kInline = 0, kHeap = 1, kInFile = 2 };
  static constexpr size_t kInlineCapacity = 27;
  // Values this long or longer stay in the file.
  static constexpr size_t kInFileThreshold = 256;

  CryptValueRef() { inline_.length = 0; }
  ~CryptValueRef();
  CryptValueRef(CryptValueRef&& other) noexcept;
  CryptValueRef& operator=(CryptValueRef&& other) noexcept;
  CryptValueRef(const CryptValueRef&) = delete;
  CryptValueRef& operator=(const CryptValueRef&) = delete;

  // A copy of deciphered bytes: inline up to 27 bytes, on the heap above.
  static CryptValueRef inMemory(const void* bytes, size_t length);
  // Inline for an inline buffer; an owned heap block is taken over (the
  // buffer is left empty); borrowed bytes are copied.
  static CryptValueRef fromBuffer(ByteBuffer&& value);
  static CryptValueRef inFile(uint8_t prefixSize, uint16_t keySize, uint32_t valueSize,
                              uint32_t offset, const AesCfbState& state);

  Kind kind() const { return kind_; }
  size_t valueSize() const;
  // Kinds 0 and 1: a view of the bytes held. Kind 2: a new buffer with the
  // value deciphered from the area with a fork of `cipher`.
  ByteBuffer value(const uint8_t* area, const AesCfbCipher& cipher) const;

  // Kind 2 only.
  uint8_t prefixSize() const { return file_.prefixSize; }
  uint16_t keySize() const { return file_.keySize; }
  uint32_t offset() const { return file_.offset; }
  const AesCfbState& state() const { return file_.state; }
  void setOffset(uint32_t offset) { file_.offset = offset; }
  void setState(const AesCfbState& state) { file_.state = state; }

 private:
  void release();

  Kind kind_ = kInline;
  union {
    struct {
      uint8_t length;
      uint8_t bytes[kInlineCapacity];
    } inline_;
    struct {
      uint32_t length;
      uint8_t* data;  // malloc()ed, owned
    } heap_;
    struct {
      uint8_t prefixSize;
      uint16_t keySize;
      uint32_t valueSize;
      uint32_t offset;
      AesCfbState state;
    } file_;
  };
};

using PlainMap = std::unordered_map<std::string, ValueRef>;
using CryptMap = std::unordered_map<std::string, CryptValueRef>;

// Reads records straight from enciphered bytes, deciphering with the
// store's cipher as it goes, so that the cipher always stands at the
// reading position. Errors are thrown as by RecordReader.
class CipherRecordReader {
 public:
  CipherRecordReader(const uint8_t* data, size_t size, AesCfbCipher* cipher)
      : data_(data), m_size(size), cipher_(cipher) {}

  uint8_t readRawByte();
  int32_t readRawVarint32();
  int32_t readInt32() { return readRawVarint32(); }
  // A record's key; sets `offset` to the record's first byte and `state`
  // to the cipher state there.
  std::string readString(uint32_t& offset, AesCfbState& state);
  // The value after the key: short values are kept deciphered in memory,
  // values of 256 bytes or more stay in the file with the record's state.
  void readData(CryptValueRef& ref, size_t keySize, uint32_t offset, const AesCfbState& state);
  // Moves on without deciphering (the cipher already stands there).
  void seek(size_t count);
  bool atEnd() const { return m_position == m_size; }
  size_t position() const { return m_position; }

 private:
  size_t readLength();
  void read(void* out, size_t length);
  void skip(size_t length);

  const uint8_t* data_;
  size_t m_size;
  size_t m_position = 0;
  AesCfbCipher* cipher_;
};
// Ordered pairs of key and value; the buffers may borrow.
using KeyValueList = std::vector<std::pair<std::string, ByteBuffer>>;

class MiniCoder {
 public:
  // Length prefix and bytes.
  static ByteBuffer encodeObject(const ByteBuffer& value);
  // varint32 payload length, then key length, key, value length and value
  // for each pair with a non-empty key. Empty buffer (and a log line) on
  // error, also for a key too long to be referenced.
  static ByteBuffer encodeObject(const KeyValueList& items);
  // varint32 payload length, then each string with its length prefix.
  static ByteBuffer encodeObject(const std::vector<std::string>& strings);
  // The strings after the leading length; errors are thrown.
  static std::vector<std::string> decodeStringList(const ByteBuffer& buffer);

  // Decodes the records of a data area of `size` bytes into `map`. From
  // position 0 the leading size placeholder is skipped; from `start` > 0
  // records are read from there. Whole mode: `map` is replaced only when
  // the whole area decodes. Greedy mode: records go straight into `map`
  // and those before an error stay. Errors are logged; false after one.
  static bool decodeIntoMap(const uint8_t* area, size_t size, PlainMap& map, bool greedy,
                            size_t start = 0);
  // Areas of at least this many records fill an empty map by sorting key
  // hashes first (faster once the map outgrows the caches); smaller ones
  // apply each record in turn. Both give the same map; tests set either.
  static constexpr size_t kDefaultSortedDecodeRecords = 1u << 17;
  static void setSortedDecodeRecords(size_t records);
  // Tests: the sorted decode keeps only the top `bits` of each key hash
  // (64 by default), so that different keys share hashes.
  static void setSortedDecodeHashBits(unsigned bits);
  // A sorted decode picks the records that reach the map on a helper
  // thread while the caller fills the map (on by default where there is
  // more than one core); tests turn it off to pick on the caller alone.
  static void setDecodeHelper(bool on);
  // The same for an enciphered area; `cipher` stands at `start` (at the
  // area's first byte for 0) and at the end of what was read afterwards.
  static bool decodeIntoMap(const uint8_t* area, size_t size, CryptMap& map, AesCfbCipher& cipher,
                            bool greedy, size_t start = 0);
};

}  // namespace mapstore
