// The enrollment decoder on arbitrary input: never crash; a decoded message
// encodes to a text that decodes to a message with the same encoding.
#include <cstdlib>

#include "internal/savedconnection/enrollment.h"
#include "internal/savedconnection/savedconnection.h"

using namespace kestry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::Result<savedconnection::enrollmentMessage> m =
      savedconnection::decodeEnrollment(base::ByteView(data, size));
  if (!m.ok()) return 0;
  base::SecretBytes once = savedconnection::encodeEnrollment(*m);
  // Escaping may grow a text past what a message may hold.
  if (once.size() > savedconnection::kMaxMessageBytes) return 0;
  base::Result<savedconnection::enrollmentMessage> back =
      savedconnection::decodeEnrollment(once.view());
  if (!back.ok()) std::abort();
  base::SecretBytes twice = savedconnection::encodeEnrollment(*back);
  if (!base::ConstantTimeEqual(once.view(), twice.view())) std::abort();
  if (!savedconnection::sameEnrollment(*m, *back)) std::abort();
  return 0;
}
