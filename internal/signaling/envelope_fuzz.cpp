// Envelope JSON reader and Codec::Open on arbitrary input: never crash, and a
// decoded envelope writes back to a text that decodes to the same value.
#include <cstdlib>
#include <string_view>

#include "internal/signaling/signaling.h"

using namespace kestry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto codec = [] {
    base::Bytes secret(32, 7);
    return signaling::NewCodec(secret, "joiner").value();
  }();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<signaling::Envelope> envelope = signaling::UnmarshalEnvelope(text);
  if (!envelope.ok()) return 0;
  std::string again = signaling::MarshalEnvelope(*envelope);
  base::Result<signaling::Envelope> back = signaling::UnmarshalEnvelope(again);
  if (!back.ok() || !(*back == *envelope)) std::abort();
  codec->Open(*envelope).error().IgnoreError();
  return 0;
}
