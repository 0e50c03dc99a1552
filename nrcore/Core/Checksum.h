#pragma once
// CRC-32 (reflected polynomial 0xEDB88320, zlib's results) and MD5.
#include <cstddef>
#include <cstdint>
#include <string>

namespace mapstore {

// CRC-32 of `length` bytes continued from `previous` (0 to start).
// crc32(crc32(0, a, n), b, m) == crc32(0, a||b, n + m). Null `data` gives 0.
uint32_t crc32(uint32_t previous, const void* data, size_t length);

// MD5 digest (16 bytes) of the bytes, written to `out` and returned. With
// `out` null it goes to one static area that the next such call overwrites.
uint8_t* md5(const void* data, size_t length, uint8_t* out);

// MD5 of the text's bytes as 32 lower-case hexadecimal digits.
std::string md5Text(const std::string& text);

}  // namespace mapstore
