// The readers facing the room: strict JSON of a control message and of an
// envelope must never crash and must refuse trailing input.
#include <cstdint>
#include <string_view>

#include "internal/rendezvous/rendezvous.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = kestry::rendezvous::decodeStrictJSON(text);
  if (value.ok()) {
    kestry::base::json::ObjectReader reader(*value);
    std::string kind, state;
    uint64_t version = 0, peers = 0;
    reader.String("kind", &kind).Uint64("version", &version).String("state", &state);
    reader.Uint64("peerCount", &peers);
    reader.Finish().IgnoreError();
  }
  kestry::signaling::UnmarshalEnvelope(text).error().IgnoreError();
  return 0;
}
