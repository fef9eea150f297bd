// Stream and lane labels from the remote side: a label is accepted only as
// the canonical text of a 16-byte id, so every accepted label rebuilds
// byte for byte; the ufrag reader never fails.
#include <cstdlib>
#include <string_view>

#include "internal/webrtcpeer/webrtcpeer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestry::webrtcpeer;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto id = ParseStreamChannelLabel(text)) {
    auto again = StreamChannelLabel(*id);
    if (!again.ok() || *again != text) abort();
  }
  if (auto id = ParseDatagramLabel(text)) {
    auto again = DatagramLabel(*id);
    if (!again.ok() || *again != text) abort();
  }
  std::string ufrag = ExtractICEUfrag(text);
  if (ufrag.size() > size) abort();
  ConnectionPath(text.substr(0, size / 2), text.substr(size / 2));
  return 0;
}
