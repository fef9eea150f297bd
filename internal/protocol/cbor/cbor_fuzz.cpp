// Round trip of the canonical subset: any input the decoder reads completely
// as a sequence of items must encode back to exactly the same bytes, since a
// value has one encoding only.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "internal/protocol/cbor/cbor.h"

namespace {

using kestry::base::ByteView;
using kestry::protocol::cbor::Decoder;
using kestry::protocol::cbor::Encoder;

const kestry::base::Error ErrNotAnItem = kestry::base::Error::New("FUZZ_NOT_AN_ITEM");

// Reads one item of whichever kind the next head is, appending it to `enc`;
// returns the item count of an array read, 0 otherwise, or -1 when the input
// holds no item of the subset here.
long ReadOne(Decoder& dec, Encoder& enc) {
  Decoder probe = dec;
  if (auto v = probe.Uint32(ErrNotAnItem); v.ok()) {
    enc.Uint(*v);
    dec = probe;
    return 0;
  }
  probe = dec;
  if (auto b = probe.BytesBounded(0, kestry::protocol::cbor::MaxByteStringBytes, ErrNotAnItem);
      b.ok()) {
    enc.Bytes(*b);
    dec = probe;
    return 0;
  }
  probe = dec;
  if (auto n = probe.ArrayLength(ErrNotAnItem); n.ok()) {
    enc.Array(*n);
    dec = probe;
    return long(*n);
  }
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in(data, size);
  auto dec = kestry::protocol::cbor::NewDecoder(in);
  if (!dec.ok()) return 0;
  Encoder enc;
  // Items still owed by each open array; the bottom entry is the top level,
  // which takes items until the input ends.
  std::vector<long> owed;
  while (dec->remaining() > 0 || !owed.empty()) {
    if (!owed.empty() && owed.back() == 0) {
      owed.pop_back();
      continue;
    }
    if (dec->remaining() == 0) return 0;  // an array whose items are missing
    long n = ReadOne(*dec, enc);
    if (n < 0) return 0;
    if (!owed.empty()) --owed.back();
    if (n > 0) owed.push_back(n);
  }
  if (!dec->Done().ok()) abort();
  auto out = enc.Output();
  if (!out.ok()) abort();
  if (out->size() != size || !std::equal(out->begin(), out->end(), data)) abort();
  return 0;
}
