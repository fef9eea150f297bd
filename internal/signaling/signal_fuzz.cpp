// Signal and candidate readers, and the sealed-plaintext reader behind
// Codec::Open (the input is sealed under the right key first): never crash;
// a decoded signal writes back to a text that decodes to the same value.
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/signaling/labels.h"
#include "internal/signaling/signaling.h"

using namespace kestry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<signaling::Signal> signal = signaling::UnmarshalSignal(text);
  if (signal.ok()) {
    signal->Validate().IgnoreError();
    base::Result<signaling::Signal> back =
        signaling::UnmarshalSignal(signaling::MarshalSignal(*signal));
    if (!back.ok() || !(*back == *signal)) std::abort();
  }
  base::Result<signaling::ICECandidateInit> candidate = signaling::UnmarshalICECandidateInit(text);
  if (candidate.ok()) {
    auto back =
        signaling::UnmarshalICECandidateInit(signaling::MarshalICECandidateInit(*candidate));
    if (!back.ok() || !(*back == *candidate)) std::abort();
  }

  static const base::Bytes secret(32, 9);
  static const base::SecretBytes key =
      signaling::DeriveDirectionKey(secret, signaling::kInitiatorToJoiner).value();
  if (size > 40000) return 0;
  base::Bytes nonce(12, 1);
  std::string aad =
      std::string(signaling::kEnvelopeAADPrefix) + std::string(signaling::kInitiatorToJoiner);
  auto sealed =
      base::crypto::AesGcmSeal(key.view(), nonce, base::AsBytes(aad), base::ByteView(data, size));
  if (!sealed.ok()) return 0;
  auto codec = signaling::NewCodec(secret, "joiner").value();
  signaling::Envelope envelope{1, base::Base64UrlEncode(nonce), base::Base64UrlEncode(*sealed)};
  codec->Open(envelope).error().IgnoreError();
  return 0;
}
