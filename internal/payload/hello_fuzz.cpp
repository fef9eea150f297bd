// Hello reader and frame opener on arbitrary input: never crash; a parsed
// hello writes back to a text that parses to the same hello.
#include <cstdlib>

#include "internal/payload/frames.h"
#include "internal/payload/labels.h"

using namespace kestry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ByteView input(data, size);
  for (const char* role : {"initiator", "joiner"}) {
    base::Result<payload::Hello> hello = payload::ParseHello(input, role);
    if (!hello.ok()) continue;
    std::string again = payload::WriteHello(*hello);
    base::Result<payload::Hello> back = payload::ParseHello(base::AsBytes(again), role);
    if (!back.ok() || !(*back == *hello)) std::abort();
  }
  static base::crypto::AesGcm cipher =
      payload::DeriveAEAD(base::Bytes(32, 3), base::AsBytes(payload::kBootstrapSalt), "fuzz")
          .value();
  payload::OpenFrame(cipher, 1, input).error().IgnoreError();
  return 0;
}
