#include "Core/MiniCoder.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <string_view>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "Core/EngineLog.h"
#include "nrplatform/Cores.h"

namespace mapstore {

namespace {

constexpr size_t kMaxLength = 0x7FFFFFFF;  // lengths are read back as signed 32-bit

void checkLength(size_t length) {
  if (length > kMaxLength) throw std::length_error("record: length too large");
}

}  // namespace

size_t varintSize32(uint32_t value) {
  if (value < 0x80) return 1;
  if (value < 0x4000) return 2;
  if (value <= 0x1FFFFF) return 3;
  if (value <= 0xFFFFFFF) return 4;
  return 5;
}

size_t varintSize64(uint64_t value) {
  size_t bytes = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++bytes;
  }
  return bytes;
}

size_t varintSizeInt32(int32_t value) { return value < 0 ? 10 : varintSize32(uint32_t(value)); }

// ---- RecordWriter ----

void RecordWriter::writeRawByte(uint8_t value) {
  if (m_position >= m_size) {
    throw std::out_of_range("m_position: " + std::to_string(m_position) +
                            " m_size: " + std::to_string(m_size));
  }
  base_[m_position++] = value;
}

void RecordWriter::writeRawVarint32(int32_t signedValue) {
  uint32_t value = uint32_t(signedValue);
  while (value > 127) {
    writeRawByte(uint8_t((value & 0x7F) | 0x80));
    value >>= 7;
  }
  writeRawByte(uint8_t(value));
}

void RecordWriter::writeRawVarint64(uint64_t value) {
  while (value > 127) {
    writeRawByte(uint8_t((value & 0x7F) | 0x80));
    value >>= 7;
  }
  writeRawByte(uint8_t(value));
}

void RecordWriter::writeInt32(int32_t value) {
  if (value >= 0) {
    writeRawVarint32(value);
  } else {
    writeRawVarint64(uint64_t(int64_t(value)));
  }
}

void RecordWriter::writeFixed32(uint32_t value) {
  for (int i = 0; i < 4; ++i) writeRawByte(uint8_t(value >> (8 * i)));
}

void RecordWriter::writeFixed64(uint64_t value) {
  for (int i = 0; i < 8; ++i) writeRawByte(uint8_t(value >> (8 * i)));
}

void RecordWriter::writeFloat(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  writeFixed32(bits);
}

void RecordWriter::writeDouble(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  writeFixed64(bits);
}

void RecordWriter::writeRawData(const void* data, size_t length) {
  if (length > spaceLeft()) {
    throw std::out_of_range("m_position: " + std::to_string(m_position) +
                            ", numberOfBytes: " + std::to_string(length) +
                            ", m_size: " + std::to_string(m_size));
  }
  if (length) std::memcpy(base_ + m_position, data, length);
  m_position += length;
}

void RecordWriter::writeData(const void* data, size_t length) {
  checkLength(length);
  writeRawVarint32(int32_t(uint32_t(length)));
  writeRawData(data, length);
}

void RecordWriter::seek(size_t count) {
  m_position += count;
  if (m_position > m_size) throw std::out_of_range("record: no room");
}

// ---- RecordReader ----

uint8_t RecordReader::readRawByte() {
  if (m_position >= m_size) {
    throw std::out_of_range("read past end, pos: " + std::to_string(m_position) +
                            ", m_size: " + std::to_string(m_size));
  }
  return base_[m_position++];
}

int32_t RecordReader::readRawVarint32() {
  uint8_t byte = readRawByte();
  if (!(byte & 0x80)) return int32_t(byte);
  uint32_t result = byte & 0x7F;
  for (int shift = 7; shift <= 21; shift += 7) {
    byte = readRawByte();
    result |= uint32_t(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return int32_t(result);
  }
  byte = readRawByte();
  result |= uint32_t(byte) << 28;
  if (!(byte & 0x80)) return int32_t(result);
  // The upper bytes of a 64-bit varint carry nothing for 32 bits.
  for (int i = 0; i < 5; ++i) {
    if (!(readRawByte() & 0x80)) return int32_t(result);
  }
  throw std::invalid_argument("record: varint32 too long");
}

uint64_t RecordReader::readRawVarint64() {
  uint64_t result = 0;
  for (int i = 0; i < 10; ++i) {
    const uint8_t byte = readRawByte();
    result |= uint64_t(byte & 0x7F) << (7 * i);
    if (!(byte & 0x80)) return result;
  }
  throw std::invalid_argument("record: varint64 too long");
}

uint32_t RecordReader::readFixed32() {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= uint32_t(readRawByte()) << (8 * i);
  return value;
}

uint64_t RecordReader::readFixed64() {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= uint64_t(readRawByte()) << (8 * i);
  return value;
}

float RecordReader::readFloat() {
  const uint32_t bits = readFixed32();
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

double RecordReader::readDouble() {
  const uint64_t bits = readFixed64();
  double value;
  std::memcpy(&value, &bits, 8);
  return value;
}

size_t RecordReader::readLength() {
  const int32_t length = readRawVarint32();
  if (length < 0) throw std::length_error("record: negative length");
  if (size_t(length) > m_size - m_position) throw std::out_of_range("record: length past end");
  return size_t(length);
}

ByteBuffer RecordReader::readData() {
  const size_t length = readLength();
  ByteBuffer data(base_ + m_position, length);
  m_position += length;
  return data;
}

std::string RecordReader::readString() {
  const size_t length = readLength();
  std::string text(reinterpret_cast<const char*>(base_ + m_position), length);
  m_position += length;
  return text;
}

std::string RecordReader::readKey(ValueRef& ref) {
  std::string key;
  readKey(ref, key);
  return key;
}

void RecordReader::readKey(ValueRef& ref, std::string& key) {
  std::string_view view;
  readKey(ref, view);
  key.assign(view.data(), view.size());
}

void RecordReader::readKey(ValueRef& ref, std::string_view& key) {
  ref.offset = uint32_t(m_position);
  const size_t length = readLength();
  if (length > 0xFFFF) throw std::length_error("record: key too long");
  ref.keySize = uint16_t(length);
  key = std::string_view(reinterpret_cast<const char*>(base_ + m_position), length);
  m_position += length;
}

void RecordReader::skipRecord() {
  m_position += readLength();
  m_position += readLength();
}

void RecordReader::readValue(ValueRef& ref) {
  const size_t length = readLength();
  const size_t computed = m_position - ref.offset;
  if (computed > 0xFFFF) throw std::length_error("record: key too long");
  ref.computedSize = uint16_t(computed);
  ref.valueSize = uint32_t(length);
  m_position += length;
}

void RecordReader::seek(size_t count) {
  if (count > m_size - m_position) throw std::out_of_range("record: no room");
  m_position += count;
}

// ---- ValueRef ----

bool ValueRef::fits(size_t keyLength, size_t valueLength) {
  if (keyLength > 0xFFFF || valueLength > kMaxLength) return false;
  return keyLength + varintSize32(uint32_t(keyLength)) + varintSize32(uint32_t(valueLength)) <= 0xFFFF;
}

ValueRef::ValueRef(size_t keyLength, size_t valueLength, uint32_t offset) : offset(offset) {
  if (!fits(keyLength, valueLength)) throw std::length_error("record: key too long");
  keySize = uint16_t(keyLength);
  valueSize = uint32_t(valueLength);
  computedSize = uint16_t(keyLength + varintSize32(uint32_t(keyLength)) + varintSize32(uint32_t(valueLength)));
}

// ---- CryptValueRef ----

CryptValueRef::~CryptValueRef() { release(); }

void CryptValueRef::release() {
  if (kind_ == kHeap) std::free(heap_.data);
  kind_ = kInline;
  inline_.length = 0;
}

CryptValueRef::CryptValueRef(CryptValueRef&& other) noexcept : CryptValueRef() {
  *this = std::move(other);
}

CryptValueRef& CryptValueRef::operator=(CryptValueRef&& other) noexcept {
  if (this == &other) return *this;
  release();
  kind_ = other.kind_;
  switch (kind_) {
    case kInline: inline_ = other.inline_; break;
    case kHeap: heap_ = other.heap_; break;
    case kInFile: file_ = other.file_; break;
  }
  other.kind_ = kInline;  // the heap copy moved with us
  other.inline_.length = 0;
  return *this;
}

CryptValueRef CryptValueRef::inMemory(const void* bytes, size_t length) {
  CryptValueRef ref;
  if (length <= kInlineCapacity) {
    ref.inline_.length = uint8_t(length);
    if (length) std::memcpy(ref.inline_.bytes, bytes, length);
    return ref;
  }
  ByteBuffer copy(bytes, length);  // throws like every engine allocation
  ref.kind_ = kHeap;
  ref.heap_.length = uint32_t(length);
  ref.heap_.data = copy.data();
  copy.disown();
  return ref;
}

CryptValueRef CryptValueRef::fromBuffer(ByteBuffer&& value) {
  if (!value.ownsHeapBlock()) return inMemory(value.data(), value.length());
  CryptValueRef ref;
  ref.kind_ = kHeap;
  ref.heap_.length = uint32_t(value.length());
  ref.heap_.data = value.data();
  value.disown();
  return ref;
}

CryptValueRef CryptValueRef::inFile(uint8_t prefixSize, uint16_t keySize, uint32_t valueSize,
                                    uint32_t offset, const AesCfbState& state) {
  CryptValueRef ref;
  ref.kind_ = kInFile;
  ref.file_.prefixSize = prefixSize;
  ref.file_.keySize = keySize;
  ref.file_.valueSize = valueSize;
  ref.file_.offset = offset;
  ref.file_.state = state;
  return ref;
}

size_t CryptValueRef::valueSize() const {
  switch (kind_) {
    case kInline: return inline_.length;
    case kHeap: return heap_.length;
    case kInFile: return file_.valueSize;
  }
  return 0;
}

ByteBuffer CryptValueRef::value(const uint8_t* area, const AesCfbCipher& cipher) const {
  switch (kind_) {
    case kInline: return ByteBuffer(inline_.bytes, inline_.length, ByteBuffer::Mode::Borrow);
    case kHeap: return ByteBuffer(heap_.data, heap_.length, ByteBuffer::Mode::Borrow);
    case kInFile: break;
  }
  // Bring a fork of the cipher from the record's first byte to the value,
  // then decipher the value.
  AesCfbCipher fork = cipher.forkAt(file_.state);
  const uint8_t* at = area + file_.offset;
  size_t skip = size_t(file_.prefixSize) + file_.keySize;
  uint8_t scratch[16];
  while (skip > 0) {
    const size_t piece = skip < sizeof scratch ? skip : sizeof scratch;
    fork.decrypt(at, scratch, piece);
    at += piece;
    skip -= piece;
  }
  ByteBuffer out(file_.valueSize);
  fork.decrypt(at, out.data(), file_.valueSize);
  return out;
}

// ---- MiniCoder ----

namespace {

struct EncodeItem {
  enum Kind { None = 0, Data = 1, Container = 2, String = 3 };
  Kind kind = None;
  uint32_t compiledSize = 0;
  uint32_t valueSize = 0;
  const void* bytes = nullptr;
};

EncodeItem leafItem(EncodeItem::Kind kind, const void* bytes, size_t length) {
  checkLength(length);
  EncodeItem item;
  item.kind = kind;
  item.valueSize = uint32_t(length);
  item.compiledSize = uint32_t(varintSize32(uint32_t(length)) + length);
  item.bytes = bytes;
  return item;
}

void addToContainer(EncodeItem& container, const EncodeItem& child) {
  const uint64_t payload = uint64_t(container.valueSize) + child.compiledSize;
  checkLength(size_t(payload));
  container.valueSize = uint32_t(payload);
}

ByteBuffer writeItems(std::vector<EncodeItem>& items) {
  EncodeItem& root = items.front();
  if (root.kind == EncodeItem::Container) {
    const uint64_t compiled = varintSize32(root.valueSize) + uint64_t(root.valueSize);
    checkLength(size_t(compiled));
    root.compiledSize = uint32_t(compiled);
  }
  ByteBuffer out(root.compiledSize);
  RecordWriter writer(out.data(), out.length());
  for (const EncodeItem& item : items) {
    switch (item.kind) {
      case EncodeItem::Container: writer.writeRawVarint32(int32_t(item.valueSize)); break;
      case EncodeItem::Data:
      case EncodeItem::String: writer.writeData(item.bytes, item.valueSize); break;
      case EncodeItem::None: break;
    }
  }
  return out;
}

template <typename Build>
ByteBuffer encodeWith(Build build) {
  try {
    std::vector<EncodeItem> items;
    build(items);
    return writeItems(items);
  } catch (const std::exception& e) {
    KV_LOG_AS(kLogError, "encodeObject", "%s", e.what());
    return ByteBuffer();
  }
}

}  // namespace

ByteBuffer MiniCoder::encodeObject(const ByteBuffer& value) {
  return encodeWith([&](std::vector<EncodeItem>& items) {
    items.push_back(leafItem(EncodeItem::Data, value.data(), value.length()));
  });
}

ByteBuffer MiniCoder::encodeObject(const KeyValueList& pairs) {
  return encodeWith([&](std::vector<EncodeItem>& items) {
    items.push_back(EncodeItem{EncodeItem::Container, 0, 0, nullptr});
    for (const auto& pair : pairs) {
      if (pair.first.empty()) continue;
      if (!ValueRef::fits(pair.first.size(), pair.second.length())) {
        throw std::length_error("record: key too long");
      }
      items.push_back(leafItem(EncodeItem::String, pair.first.data(), pair.first.size()));
      addToContainer(items.front(), items.back());
      items.push_back(leafItem(EncodeItem::Data, pair.second.data(), pair.second.length()));
      addToContainer(items.front(), items.back());
    }
  });
}

ByteBuffer MiniCoder::encodeObject(const std::vector<std::string>& strings) {
  return encodeWith([&](std::vector<EncodeItem>& items) {
    items.push_back(EncodeItem{EncodeItem::Container, 0, 0, nullptr});
    for (const auto& text : strings) {
      items.push_back(leafItem(EncodeItem::String, text.data(), text.size()));
      addToContainer(items.front(), items.back());
    }
  });
}

std::vector<std::string> MiniCoder::decodeStringList(const ByteBuffer& buffer) {
  RecordReader reader(buffer.data(), buffer.length());
  reader.readRawVarint32();
  std::vector<std::string> strings;
  while (!reader.atEnd()) strings.push_back(reader.readString());
  return strings;
}

namespace {

// One record read in place: its key and where its value lies.
struct RecordView {
  ValueRef ref;
  std::string_view key;
  size_t next = 0;  // the position after the record
};

// Reads the record at `at` as RecordReader::readKey() and readValue() do.
// Lengths of one or two varint bytes are read here; anything else goes
// through a RecordReader, whose errors are thrown.
__attribute__((always_inline)) inline void readRecordAt(const uint8_t* area, size_t size, size_t at, RecordView& out) {
  const uint8_t* p = area + at;
  const uint8_t* const end = area + size;
  auto length = [&](uint32_t& value) {
    if (p == end) return false;
    value = *p++;
    if (value & 0x80) {
      if (p == end || (*p & 0x80)) return false;
      value = (value & 0x7F) | uint32_t(*p++) << 7;
    }
    return value <= size_t(end - p);
  };
  uint32_t keyLength, valueLength;
  if (length(keyLength)) {
    const uint8_t* const key = p;
    p += keyLength;
    if (length(valueLength)) {
      // Two bytes per length at most: the header stays within 16 bits.
      out.ref.offset = uint32_t(at);
      out.ref.keySize = uint16_t(keyLength);
      out.ref.computedSize = uint16_t(p - (area + at));
      out.ref.valueSize = valueLength;
      out.key = std::string_view(reinterpret_cast<const char*>(key), keyLength);
      out.next = size_t(p - area) + valueLength;
      return;
    }
  }
  RecordReader reader(area, size);
  reader.seek(at);
  reader.readKey(out.ref, out.key);
  reader.readValue(out.ref);
  out.next = reader.position();
}

// Decoding into a map that holds keys already: every record is applied
// in turn.
void applyRecords(RecordReader& reader, PlainMap& map) {
  std::string key;
  while (!reader.atEnd()) {
    ValueRef ref;
    reader.readKey(ref, key);
    // A record without a key carries nothing, but its value is still read
    // so that the next record starts where it should.
    reader.readValue(ref);
    if (key.empty()) continue;
    if (ref.valueSize > 0) {
      auto placed = map.try_emplace(key, ref);
      if (!placed.second) placed.first->second = ref;
    } else {
      map.erase(key);
    }
  }
}

std::atomic<unsigned> g_sortedDecodeHashBits{64};

// The byte hash of the 64-bit standard library (MurmurHash2 with its
// seed), inline, so that the decode buckets keys as the map will without a
// call per record. Checked against std::hash once; where it differs,
// std::hash is used (only the fill order depends on the two agreeing).
inline uint64_t murmurHash(const char* p, size_t n) {
  constexpr uint64_t kMul = 0xc6a4a7935bd1e995ull;
  auto mix = [](uint64_t v) { return v ^ (v >> 47); };
  uint64_t hash = 0xc70f6907ull ^ (n * kMul);
  const char* const end = p + (n & ~size_t(7));
  for (; p != end; p += 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    hash = (hash ^ mix(word * kMul) * kMul) * kMul;
  }
  if (n & 7) {
    uint64_t tail = 0;
    for (size_t i = n & 7; i-- > 0;) tail = tail << 8 | uint8_t(p[i]);
    hash = (hash ^ tail) * kMul;
  }
  return mix(mix(hash) * kMul);
}

// Whether murmurHash() gives what the map's hash gives here.
bool murmurIsMapHash() {
  static const bool same = [] {
    const std::string text = "abcdefghijklmnopqrstuvwxyz0123456789\x80\xff";
    for (size_t n = 0; n <= text.size(); ++n) {
      if (murmurHash(text.data(), n) != uint64_t(std::hash<std::string>()(text.substr(0, n)))) return false;
    }
    return true;
  }();
  return same;
}

inline uint64_t keyHash(std::string_view key, bool murmur) {
  return murmur ? murmurHash(key.data(), key.size()) : uint64_t(std::hash<std::string_view>()(key));
}

// x % d for a fixed d by two multiplications instead of a division
// (Lemire, Kaser and Kurz, "Faster remainder by direct computation").
class Remainder {
 public:
  explicit Remainder(uint64_t d) : d_(d), m_(d > 1 ? ~__uint128_t(0) / d + 1 : 0) {}
  uint64_t of(uint64_t x) const {
    const __uint128_t low = m_ * x;
    const __uint128_t bottom = ((low & ~uint64_t(0)) * d_) >> 64;
    return uint64_t((bottom + (low >> 64) * d_) >> 64);
  }

 private:
  uint64_t d_;
  __uint128_t m_;
};

constexpr size_t kReadAhead = 512;

std::atomic<size_t> g_sortedDecodeRecords{MiniCoder::kDefaultSortedDecodeRecords};

// Key equality without a call: sizes, then the bytes in overlapping words.
inline bool sameKey(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  auto word = [](const char* p, auto zero) {
    decltype(zero) w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  if (n >= 8) {
    if (n > 16) return std::memcmp(x, y, n) == 0;
    return word(x, uint64_t()) == word(y, uint64_t()) && word(x + n - 8, uint64_t()) == word(y + n - 8, uint64_t());
  }
  if (n >= 4) return word(x, uint32_t()) == word(y, uint32_t()) && word(x + n - 4, uint32_t()) == word(y + n - 4, uint32_t());
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

// Picks, for one part of the sorted entries, the records that reach the
// map: the part is sorted by the lower bits of the bucket, and each
// bucket's records are read from the last back. The first met of each key
// is its last record, which sets the key or (without a value) leaves it
// out; the earlier ones are overwritten. The positions of the records that
// set a key are written, in the order they go in, over the part's sorted
// entries, which are no longer needed. Records are fetched a few entries
// ahead, as they lie about the file.
class PartPicker {
 public:
  PartPicker(const uint8_t* area, size_t size, uint64_t* entries, uint64_t* sorted,
             const std::vector<size_t>& partStart, int lowBits)
      : area_(area),
        size_(size),
        entries_(entries),
        sorted_(sorted),
        partStart_(partStart),
        lowMask_((uint64_t(1) << lowBits) - 1),
        lowStart_(size_t(lowMask_) + 2) {
    seen_.reserve(64);
  }

  // How many records of the part set a key.
  size_t pick(size_t part) {
    const size_t first = partStart_[part], last = partStart_[part + 1];
    if (first == last) return 0;
    uint64_t* const in = sorted_ + first;
    uint64_t* const out = entries_ + first;
    const size_t n = last - first;
    std::fill(lowStart_.begin(), lowStart_.end(), 0);
    for (size_t i = 0; i < n; ++i) ++lowStart_[((in[i] >> 32) & lowMask_) + 1];
    for (size_t d = 0; d + 1 < lowStart_.size(); ++d) lowStart_[d + 1] += lowStart_[d];
    for (size_t i = 0; i < n; ++i) out[lowStart_[(in[i] >> 32) & lowMask_]++] = in[i];
    constexpr size_t kAhead = 16;
    size_t fetched = 0, kept = 0;
    for (size_t run = 0; run < n;) {
      const uint64_t bucket = out[run] >> 32;
      size_t end = run + 1;
      while (end < n && out[end] >> 32 == bucket) ++end;
      for (; fetched < end + kAhead && fetched < n; ++fetched) {
        // The line of the record's start, and the next one when its key
        // may reach into it.
        const uint8_t* at = area_ + uint32_t(out[fetched]);
        __builtin_prefetch(at);
        if ((uintptr_t(at) & 63) > 48) __builtin_prefetch(at + 16);
      }
      seen_.clear();
      for (size_t j = end; j-- > run;) {
        // The key first: an overwritten record is left at that.
        const size_t offset = uint32_t(out[j]);
        std::string_view key;
        const uint8_t lead = area_[offset];
        if (lead < 0x80 && lead < size_ - offset) {
          key = std::string_view(reinterpret_cast<const char*>(area_) + offset + 1, lead);
        } else {
          readRecordAt(area_, size_, offset, record_);
          key = record_.key;
        }
        bool later = false;
        for (std::string_view met : seen_) {
          if (sameKey(met, key)) {
            later = true;
            break;
          }
        }
        if (later) continue;
        seen_.push_back(key);
        readRecordAt(area_, size_, offset, record_);
        if (record_.ref.valueSize > 0) in[kept++] = offset;
      }
      run = end;
    }
    return kept;
  }

 private:
  const uint8_t* area_;
  size_t size_;
  uint64_t* entries_;
  uint64_t* sorted_;
  const std::vector<size_t>& partStart_;
  uint64_t lowMask_;
  std::vector<uint32_t> lowStart_;
  std::vector<std::string_view> seen_;  // keys met in the bucket
  RecordView record_;
};

// How many parts the helper has picked, and what stopped it.
struct PickProgress {
  std::mutex mutex;
  std::condition_variable picked;
  std::atomic<size_t> done{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;  // set before `failed`

  void publish(size_t parts) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      done.store(parts, std::memory_order_release);
    }
    picked.notify_one();
  }
  void waitFor(size_t parts) {
    if (done.load(std::memory_order_acquire) >= parts) return;
    std::unique_lock<std::mutex> lock(mutex);
    picked.wait(lock, [&] { return done.load(std::memory_order_acquire) >= parts; });
  }
};

std::atomic<bool> g_decodeHelper{true};

// Only where this process may run on more than one core: on one, the
// helper would take turns with the thread it is to run beside.
bool useDecodeHelper(size_t parts) {
  if (parts < 2 || !g_decodeHelper.load(std::memory_order_relaxed)) return false;
  return nr::platform::usableCores() > 1;
}

// Decoding into an empty map: the records are read once, counted, and
// their keys hashed; an area of at least the sorted-decode count of
// records is then decoded by bucket, a smaller one by applying each
// record in turn. The map is sized for every record and the keyed records
// sorted by the bucket their key falls in. The records of one key then lie
// side by side in record order, so only the last of each reaches the map,
// and filling it walks its buckets in order instead of jumping about. The
// sort holds only bucket and position: a record is read again in place
// when its bucket comes, and an overwritten one costs a look at its key.
// Picking the records that reach the map runs a part ahead of filling it.
// A record that cannot be read ends the records taken, as applying them in
// turn would; the error is rethrown after they are in.
void decodeFresh(RecordReader& reader, PlainMap& map) {
  const uint8_t* area = reader.data();
  const size_t size = reader.size();
  const unsigned hashBits = g_sortedDecodeHashBits.load(std::memory_order_relaxed);
  const uint64_t hashMask = hashBits >= 64 ? ~uint64_t(0) : ~(~uint64_t(0) >> hashBits);
  // Two words per keyed record: its key hash and its position.
  std::vector<uint64_t> words;
  words.reserve((size - reader.position()) / 8 + 2);
  size_t records = 0;
  std::exception_ptr failure;
  try {
    size_t position = reader.position();
    RecordView record;
    const bool murmur = murmurIsMapHash();
    while (position != size) {
      if (position > UINT32_MAX) throw std::length_error("record: too many records");
      // The bytes a few records on, so that reading stays ahead of parsing.
      __builtin_prefetch(area + std::min(position + kReadAhead, size - 1));
      readRecordAt(area, size, position, record);
      if (!record.key.empty()) {
        words.push_back(keyHash(record.key, murmur) & hashMask);
        words.push_back(position);
      }
      ++records;
      position = record.next;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Sized once for every record, so that no insertion rehashes.
  map.reserve(records);
  if (records < g_sortedDecodeRecords.load(std::memory_order_relaxed)) {
    applyRecords(reader, map);
    return;
  }

  // In place, each record becomes one word: bucket above, position below
  // (word i is written after words 2i and 2i + 1 were read). The second
  // half of the words is room for the sort.
  const size_t keyed = words.size() / 2;
  const uint64_t buckets = map.bucket_count();
  const Remainder bucketOf(buckets);
  uint64_t* const entries = words.data();
  uint64_t* const sorted = entries + keyed;

  // One stable pass by the upper bits of the bucket into parts, then each
  // part by the lower bits while it is in the cache, and filled at once.
  // The parts are counted as the entries are made.
  int bits = 0;
  while (bits < 32 && (uint64_t(1) << bits) < buckets) ++bits;
  const int highBits = std::max(std::min(bits, 11), bits - 14);
  const int lowBits = bits - highBits;
  std::vector<size_t> partStart((size_t(1) << highBits) + 1, 0);
  for (size_t i = 0; i < keyed; ++i) {
    const uint64_t bucket = bucketOf.of(entries[2 * i]);
    entries[i] = bucket << 32 | entries[2 * i + 1];
    ++partStart[(bucket >> lowBits) + 1];
  }
  for (size_t d = 0; d + 1 < partStart.size(); ++d) partStart[d + 1] += partStart[d];
  {
    std::vector<size_t> at(partStart.begin(), partStart.end() - 1);
    for (size_t i = 0; i < keyed; ++i) sorted[at[entries[i] >> 32 >> lowBits]++] = entries[i];
  }
  const size_t parts = partStart.size() - 1;
  std::vector<size_t> kept(parts, 0);
  PartPicker picker(area, size, entries, sorted, partStart, lowBits);
  RecordView record;
  // Each part's kept records go into the map in the order they were picked.
  auto fill = [&](size_t part) {
    const uint64_t* const positions = sorted + partStart[part];
    const size_t n = kept[part];
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < n && i < kAhead; ++i) __builtin_prefetch(area + uint32_t(positions[i]));
    for (size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) __builtin_prefetch(area + uint32_t(positions[i + kAhead]));
      readRecordAt(area, size, uint32_t(positions[i]), record);
      map.emplace(std::string(record.key), record.ref);
    }
  };
  // A helper picks part after part while this thread fills the map behind
  // it, so that the map's nodes come from this thread's heap. Without one,
  // this thread picks each part and then fills it.
  PickProgress progress;
  std::thread helper;
  if (useDecodeHelper(parts)) {
    try {
      helper = std::thread([&] {
        try {
          for (size_t part = 0; part < parts && !progress.stop.load(std::memory_order_relaxed); ++part) {
            kept[part] = picker.pick(part);
            progress.publish(part + 1);
          }
        } catch (...) {
          progress.failure = std::current_exception();
          progress.failed.store(true, std::memory_order_release);
        }
        progress.publish(parts);
      });
    } catch (const std::system_error&) {
      // No thread to be had: pick here.
    }
  }
  if (!helper.joinable()) {
    for (size_t part = 0; part < parts; ++part) {
      kept[part] = picker.pick(part);
      fill(part);
    }
  } else {
    struct Joiner {
      std::thread& thread;
      PickProgress& progress;
      ~Joiner() {
        progress.stop.store(true, std::memory_order_relaxed);
        thread.join();
      }
    } joiner{helper, progress};
    for (size_t part = 0; part < parts; ++part) {
      progress.waitFor(part + 1);
      if (progress.failed.load(std::memory_order_acquire)) std::rethrow_exception(progress.failure);
      fill(part);
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void decodeRecords(RecordReader& reader, PlainMap& map) {
  if (map.empty()) {
    decodeFresh(reader, map);
  } else {
    applyRecords(reader, map);
  }
}

}  // namespace

void MiniCoder::setSortedDecodeRecords(size_t records) { g_sortedDecodeRecords.store(records); }

void MiniCoder::setSortedDecodeHashBits(unsigned bits) { g_sortedDecodeHashBits.store(bits); }

void MiniCoder::setDecodeHelper(bool on) { g_decodeHelper.store(on); }

bool MiniCoder::decodeIntoMap(const uint8_t* area, size_t size, PlainMap& map, bool greedy,
                              size_t start) {
  RecordReader reader(area, size);
  PlainMap fresh;
  PlainMap& target = greedy ? map : fresh;
  try {
    if (start != 0) {
      reader.seek(start);
    } else {
      reader.readRawVarint32();  // the size placeholder, any value
    }
    decodeRecords(reader, target);
  } catch (const std::exception& e) {
    KV_LOG(kLogError, "%s", e.what());
    return false;
  }
  if (!greedy) map = std::move(fresh);
  return true;
}

// ---- CipherRecordReader ----

uint8_t CipherRecordReader::readRawByte() {
  if (m_position == m_size) {
    throw std::out_of_range("read past end, pos: " + std::to_string(m_position) +
                            ", m_size: " + std::to_string(m_size));
  }
  uint8_t byte = 0;
  cipher_->decrypt(data_ + m_position, &byte, 1);
  ++m_position;
  return byte;
}

int32_t CipherRecordReader::readRawVarint32() {
  uint8_t byte = readRawByte();
  if (!(byte & 0x80)) return int32_t(byte);
  uint32_t result = byte & 0x7F;
  for (int shift = 7; shift <= 21; shift += 7) {
    byte = readRawByte();
    result |= uint32_t(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return int32_t(result);
  }
  byte = readRawByte();
  result |= uint32_t(byte) << 28;
  if (!(byte & 0x80)) return int32_t(result);
  for (int i = 0; i < 5; ++i) {
    if (!(readRawByte() & 0x80)) return int32_t(result);
  }
  throw std::invalid_argument("record: varint32 too long");
}

size_t CipherRecordReader::readLength() {
  const int32_t length = readRawVarint32();
  if (length < 0) throw std::length_error("record: negative length");
  if (size_t(length) > m_size - m_position) throw std::out_of_range("record: length past end");
  return size_t(length);
}

void CipherRecordReader::read(void* out, size_t length) {
  cipher_->decrypt(data_ + m_position, out, length);
  m_position += length;
}

void CipherRecordReader::skip(size_t length) {
  uint8_t scratch[256];
  while (length > 0) {
    const size_t piece = length < sizeof scratch ? length : sizeof scratch;
    read(scratch, piece);
    length -= piece;
  }
}

std::string CipherRecordReader::readString(uint32_t& offset, AesCfbState& state) {
  offset = uint32_t(m_position);
  cipher_->currentState(&state);
  const size_t length = readLength();
  // Refused before the room for it is taken, as a plain store's key is.
  if (length > 0xFFFF) throw std::length_error("record: key too long");
  std::string key(length, '\0');
  if (length) read(&key[0], length);
  return key;
}

void CipherRecordReader::readData(CryptValueRef& ref, size_t keySize, uint32_t offset, const AesCfbState& state) {
  const size_t length = readLength();
  if (!ValueRef::fits(keySize, length)) throw std::length_error("record: key too long");
  if (length < CryptValueRef::kInFileThreshold) {
    uint8_t bytes[CryptValueRef::kInFileThreshold];
    if (length) read(bytes, length);
    ref = CryptValueRef::inMemory(bytes, length);
    return;
  }
  const uint8_t prefix = uint8_t(varintSize32(uint32_t(keySize)) + varintSize32(uint32_t(length)));
  ref = CryptValueRef::inFile(prefix, uint16_t(keySize), uint32_t(length), offset, state);
  skip(length);
}

void CipherRecordReader::seek(size_t count) {
  if (count > m_size - m_position) {
    m_position = m_size;
    throw std::out_of_range("record: no room");
  }
  m_position += count;
}

bool MiniCoder::decodeIntoMap(const uint8_t* area, size_t size, CryptMap& map, AesCfbCipher& cipher,
                              bool greedy, size_t start) {
  CipherRecordReader reader(area, size, &cipher);
  CryptMap fresh;
  CryptMap& target = greedy ? map : fresh;
  try {
    if (start != 0) {
      reader.seek(start);
    } else {
      reader.readRawVarint32();  // the size placeholder
    }
    while (!reader.atEnd()) {
      uint32_t offset = 0;
      AesCfbState state;
      std::string key = reader.readString(offset, state);
      CryptValueRef ref;
      reader.readData(ref, key.size(), offset, state);
      if (key.empty()) continue;
      if (ref.valueSize() > 0) {
        auto placed = target.try_emplace(std::move(key), std::move(ref));
        if (!placed.second) placed.first->second = std::move(ref);
      } else {
        target.erase(key);
      }
    }
  } catch (const std::exception& e) {
    KV_LOG(kLogError, "%s", e.what());
    return false;
  }
  if (!greedy) map = std::move(fresh);
  return true;
}

}  // namespace mapstore
