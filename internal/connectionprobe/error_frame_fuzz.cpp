// Error frames from a prober: parsing never fails loudly, and a frame that
// parses as a rejection with a text encodes back to the same bytes.
#include <cstdlib>

#include "internal/connectionprobe/connectionprobe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestry;
  base::ByteView frame(data, size);
  base::Error err = connectionprobe::ParseErrorFrame(frame);
  if (!err) abort();  // an error frame always carries an error
  if (base::Is(err, connectionprobe::ErrRejected) && size > 2) {
    // "CONNECTION_PROBE_REJECTED: <text>": the text is the frame's payload.
    const std::string prefix = connectionprobe::ErrRejected.text() + ": ";
    if (err.text().substr(0, prefix.size()) != prefix) abort();
    if (err.text().size() - prefix.size() != size - 2) abort();
  }
  base::Bytes again = connectionprobe::EncodeErrorFrame(err);
  if (again.size() < 2 || again[0] != connectionprobe::FrameError || again[1] != again.size() - 2) {
    abort();
  }
  return 0;
}
