// Canonical CBOR written through a sink, for records whose items are known
// to be within the encoder's limits once the record has been validated.
//
// A record's items are emitted once, by a template over the sink, and the
// same code then serves three ends:
//
// Each sink takes Array, Uint and Bytes items, and Uints(range, fields...)
// for runs of integers taken from each element of a range.
//
//   ItemCounter   the exact encoded size, so the output is allocated once
//   ItemWriter    the bytes, straight into that buffer (no growth, no copy)
//   ItemMatcher   the strict decoders' re-encoding check: whether given
//                 bytes are exactly the record's encoding, compared as the
//                 items are produced, without building a second copy
//
// Every head is in shortest form, so the bytes are what cbor::Encoder gives
// for the same calls; the callers keep their own limit checks.
#ifndef KESTRY_INTERNAL_PROTOCOL_FEATUREFRAME_CANONICAL_H_
#define KESTRY_INTERNAL_PROTOCOL_FEATUREFRAME_CANONICAL_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal/base/bytes.h"
#include "internal/protocol/cbor/cbor.h"

namespace kestry::protocol::featureframe {

class ItemCounter {
 public:
  void Array(uint32_t n) { size_ += cbor::HeadLength(n); }
  void Uint(uint32_t v) { size_ += cbor::HeadLength(v); }
  void Bytes(base::ByteView b) { size_ += cbor::HeadLength(uint32_t(b.size())) + b.size(); }
  template <typename Range, typename... Field>
  void Uints(const Range& items, const Field&... fields) {
    size_t n = size_;
    for (const auto& e : items) ((n += cbor::HeadLength(fields(e))), ...);
    size_ = n;
  }
  size_t size() const { return size_; }

 private:
  size_t size_ = 0;
};

// Writes into a buffer the caller sized with ItemCounter.
class ItemWriter {
 public:
  explicit ItemWriter(uint8_t* out) : p_(out) {}
  void Array(uint32_t n) { p_ += cbor::PutHead(p_, cbor::MajorArray, n); }
  void Uint(uint32_t v) { p_ += cbor::PutHead(p_, cbor::MajorUnsigned, v); }
  void Bytes(base::ByteView b) {
    p_ += cbor::PutHead(p_, cbor::MajorBytes, uint32_t(b.size()));
    if (!b.empty()) std::memcpy(p_, b.data(), b.size());
    p_ += b.size();
  }
  template <typename Range, typename... Field>
  void Uints(const Range& items, const Field&... fields) {
    // A local cursor: stores through a byte pointer could alias the
    // member, which would be reloaded after every byte otherwise.
    uint8_t* p = p_;
    for (const auto& e : items) ((p += cbor::PutHead(p, cbor::MajorUnsigned, fields(e))), ...);
    p_ = p;
  }
  uint8_t* end() const { return p_; }

 private:
  uint8_t* p_;
};

// Compares the items with `expected`; matches() once every item was
// emitted tells whether the two are the same bytes. Heads are gathered in a
// small buffer and compared a run at a time, not one call per head.
class ItemMatcher {
 public:
  explicit ItemMatcher(base::ByteView expected) : expected_(expected) {}
  ItemMatcher(const ItemMatcher&) = delete;
  ItemMatcher& operator=(const ItemMatcher&) = delete;
  // The run may hold plaintext bytes.
  ~ItemMatcher() { base::Wipe(base::MutableByteView(run_, kRun)); }
  void Array(uint32_t n) { Head(cbor::MajorArray, n); }
  void Uint(uint32_t v) { Head(cbor::MajorUnsigned, v); }
  void Bytes(base::ByteView b) {
    Head(cbor::MajorBytes, uint32_t(b.size()));
    if (b.size() <= kRun - pending_) {
      if (!b.empty()) std::memcpy(run_ + pending_, b.data(), b.size());
      pending_ += b.size();
      return;
    }
    Flush();
    Compare(b);
  }
  template <typename Range, typename... Field>
  void Uints(const Range& items, const Field&... fields) {
    // The fill level stays in a local for the same reason as the writer's
    // cursor.
    size_t n = pending_;
    for (const auto& e : items) {
      if (kRun - n < sizeof...(Field) * kMaxHead) {
        pending_ = n;
        Flush();
        n = 0;
      }
      ((n += cbor::PutHead(run_ + n, cbor::MajorUnsigned, fields(e))), ...);
    }
    pending_ = n;
  }
  bool matches() {
    Flush();
    return same_ && at_ == expected_.size();
  }

 private:
  static constexpr size_t kRun = 256;
  static constexpr size_t kMaxHead = 5;

  void Head(uint8_t major, uint32_t value) {
    if (kRun - pending_ < kMaxHead) Flush();
    pending_ += cbor::PutHead(run_ + pending_, major, value);
  }
  void Flush() {
    Compare(base::ByteView(run_, pending_));
    pending_ = 0;
  }
  void Compare(base::ByteView b) {
    if (!same_ || b.size() > expected_.size() - at_ ||
        (!b.empty() && std::memcmp(expected_.data() + at_, b.data(), b.size()) != 0)) {
      same_ = false;
      return;
    }
    at_ += b.size();
  }

  base::ByteView expected_;
  size_t at_ = 0;
  bool same_ = true;
  size_t pending_ = 0;
  uint8_t run_[kRun];
};

// The bytes `emit(sink)` produces, in a buffer of exactly their size.
template <typename Emit>
base::Bytes EncodeItems(const Emit& emit) {
  ItemCounter counter;
  emit(counter);
  base::Bytes out(counter.size());
  ItemWriter writer(out.data());
  emit(writer);
  return out;
}

// Whether `data` is exactly what `emit(sink)` produces.
template <typename Emit>
bool ItemsMatch(base::ByteView data, const Emit& emit) {
  ItemMatcher matcher(data);
  emit(matcher);
  return matcher.matches();
}

}  // namespace kestry::protocol::featureframe

#endif  // KESTRY_INTERNAL_PROTOCOL_FEATUREFRAME_CANONICAL_H_
