// Every record the strict decoders accept must encode back to exactly the
// input; a decoded envelope's payload must decode too.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "internal/protocol/nativeadmission/nativeadmission.h"

namespace na = kestry::protocol::nativeadmission;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kestry::base::ByteView in(data, size);
  auto same = [&](const kestry::base::Result<kestry::base::Bytes>& out) {
    if (!out.ok() || kestry::base::ByteView(*out).size() != size ||
        !std::equal(out->begin(), out->end(), data)) {
      abort();
    }
  };
  if (auto p = na::UnmarshalCredentialPayload(in); p.ok()) same(na::MarshalCredentialPayload(*p));
  if (auto e = na::UnmarshalCredentialEnvelope(in); e.ok()) {
    same(na::MarshalCredentialEnvelope(*e));
    if (!na::UnmarshalCredentialPayload(e->PayloadBytes).ok()) abort();
    if (!na::BuildIssuerSignatureInput(e->KeyID, e->PayloadBytes).ok()) abort();
  }
  if (auto p = na::UnmarshalProofPreimage(in); p.ok()) same(na::MarshalProofPreimage(*p));
  return 0;
}
