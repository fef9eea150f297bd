// The part reader behind Courier::Receive on arbitrary messages (the input
// split at 0xff bytes into up to nine messages): never crash, and an
// accepted text is valid and within its limit.
#include <cstdlib>

#include "internal/invitationcourier/invitationcourier.h"
#include "internal/testsupport/message_pipe.h"

using namespace kestry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [a, b] = testsupport::NewMessagePipePair({.capacity = 16, .max_message_bytes = 65536});
  size_t start = 0;
  int messages = 0;
  for (size_t i = 0; i <= size && messages < 9; ++i) {
    if (i == size || data[i] == 0xff) {
      if (i > start) {
        b->Inject(base::ByteView(data + start, i - start)).IgnoreError();
        ++messages;
      }
      start = i + 1;
    }
  }
  a->Close().IgnoreError();  // the receiver meets the end of input after these
  auto courier = invitationcourier::Courier::New(b, "/ssh").value();
  base::Result<std::string> text = courier->Receive(*base::Background());
  if (text.ok() && (text->empty() || text->size() > invitationcourier::MaxTextBytes ||
                    !invitationcourier::IsValidText(*text))) {
    std::abort();
  }
  return 0;
}
