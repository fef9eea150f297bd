// Bounded reading and writing of binary records.
//
// A ByteReader is a view over untrusted input that is consumed from the
// front; every read is checked against what is left, in one place, so a
// parser never does pointer arithmetic of its own:
//
//   base::ByteReader r(message);
//   uint32_t sequence;
//   if (!r.ReadTag("OVA2") || !r.ReadU32(&sequence) || !r.empty()) return ErrProtocol;
//
// A ByteWriter appends big-endian fields to a base::Bytes, optionally up to
// a size it refuses to pass.
#ifndef KESTRY_INTERNAL_BASE_BYTE_READER_H_
#define KESTRY_INTERNAL_BASE_BYTE_READER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "internal/base/bytes.h"

namespace kestry::base {

// Reads big-endian fields from the front of a borrowed view. Each Read*,
// Skip and ReadTag either takes exactly what it names and returns true, or
// returns false and consumes nothing, leaving the reader as it was. Views
// it hands out point into the input, which the caller keeps alive.
class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(ByteView input) : in_(input) {}

  // Bytes not yet consumed.
  size_t remaining() const { return in_.size(); }
  bool empty() const { return in_.empty(); }
  // What is left, without consuming it.
  ByteView rest() const { return in_; }

  [[nodiscard]] bool ReadU8(uint8_t* out) { return ReadBE(1, out); }
  [[nodiscard]] bool ReadU16(uint16_t* out) { return ReadBE(2, out); }
  // Three bytes, into the low 24 bits of `out`.
  [[nodiscard]] bool ReadU24(uint32_t* out) { return ReadBE(3, out); }
  [[nodiscard]] bool ReadU32(uint32_t* out) { return ReadBE(4, out); }
  [[nodiscard]] bool ReadU64(uint64_t* out) { return ReadBE(8, out); }

  // The next `n` bytes as a view into the input (no copy).
  [[nodiscard]] bool ReadBytes(size_t n, ByteView* out) {
    const uint8_t* p;
    if (!Take(n, &p)) return false;
    *out = ByteView(p, n);
    return true;
  }
  // The next N bytes copied into `out`, for a field kept past the input.
  template <size_t N>
  [[nodiscard]] bool CopyBytes(std::array<uint8_t, N>* out) {
    const uint8_t* p;
    if (!Take(N, &p)) return false;
    if constexpr (N > 0) std::memcpy(out->data(), p, N);
    return true;
  }
  // Consumes the next bytes when they equal `tag`; otherwise (including
  // input shorter than the tag) consumes nothing and returns false.
  [[nodiscard]] bool ReadTag(ByteView tag) {
    if (in_.size() < tag.size() ||
        (!tag.empty() && std::memcmp(in_.data(), tag.data(), tag.size()) != 0)) {
      return false;
    }
    in_ = in_.subspan(tag.size());
    return true;
  }
  [[nodiscard]] bool ReadTag(std::string_view tag) { return ReadTag(AsBytes(tag)); }
  [[nodiscard]] bool Skip(size_t n) {
    const uint8_t* p;
    return Take(n, &p);
  }

 private:
  // The one bounds check: hands out the next `n` bytes and consumes them.
  bool Take(size_t n, const uint8_t** out) {
    if (in_.size() < n) return false;
    *out = in_.data();
    in_ = in_.subspan(n);
    return true;
  }
  template <typename T>
  bool ReadBE(size_t n, T* out) {
    const uint8_t* p;
    if (!Take(n, &p)) return false;
    T v = 0;
    for (size_t i = 0; i < n; ++i) v = static_cast<T>((v << 8) | p[i]);
    *out = v;
    return true;
  }

  ByteView in_;
};

// Appends big-endian fields to a borrowed base::Bytes. With a bound, a write
// that would make the buffer longer than it is refused: it appends nothing,
// returns false, and every later write is refused too, so a chain of writes
// can be checked once with ok(). The buffer must outlive the writer.
class ByteWriter {
 public:
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

  // Appends to `out`, whose size may never pass `max_size` (bytes already in
  // it count).
  explicit ByteWriter(Bytes& out, size_t max_size = kUnbounded)
      : out_(out), max_size_(max_size), ok_(out.size() <= max_size) {}

  // False once a write has been refused.
  bool ok() const { return ok_; }
  // Bytes still allowed before the bound (0 once refused).
  size_t room() const { return ok_ ? max_size_ - out_.size() : 0; }

  bool PutU8(uint8_t v) { return PutBE(1, v); }
  bool PutU16(uint16_t v) { return PutBE(2, v); }
  // The low 24 bits of `v`; a larger value is refused.
  bool PutU24(uint32_t v) {
    if (v > 0xffffff) return Fail();
    return PutBE(3, v);
  }
  bool PutU32(uint32_t v) { return PutBE(4, v); }
  bool PutU64(uint64_t v) { return PutBE(8, v); }
  bool PutBytes(ByteView b) {
    if (!Room(b.size())) return false;
    out_.insert(out_.end(), b.begin(), b.end());
    return true;
  }
  bool PutTag(std::string_view tag) { return PutBytes(AsBytes(tag)); }

 private:
  bool Fail() {
    ok_ = false;
    return false;
  }
  bool Room(size_t n) {
    if (!ok_ || max_size_ - out_.size() < n) return Fail();
    return true;
  }
  template <typename T>
  bool PutBE(size_t n, T v) {
    if (!Room(n)) return false;
    for (size_t i = n; i-- > 0;) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return true;
  }

  Bytes& out_;
  size_t max_size_;
  bool ok_;
};

}  // namespace kestry::base

#endif  // KESTRY_INTERNAL_BASE_BYTE_READER_H_
