// The ordered byte stream a multiplexer session runs over, and the shape of
// reads and writes on it and on its streams.
#ifndef KESTRY_INTERNAL_STREAMMUX_BYTE_STREAM_H_
#define KESTRY_INTERNAL_STREAMMUX_BYTE_STREAM_H_

#include <cstddef>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/io_errors.h"

namespace kestry::streammux {

// "EOF": the other side finished sending and everything has been read.
inline const base::Error& ErrEOF = base::ErrEOF;

// Bytes moved and the error that stopped the operation, if any. A read may
// return 0 bytes and no error (an empty chunk of input); callers read again.
struct IoResult {
  size_t n = 0;
  base::Error err;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads up to buf.size() bytes; ErrEOF (with n == 0) at the end.
  virtual IoResult Read(base::MutableByteView buf) = 0;
  // Writes all of `data` or fails; n counts what was written before the
  // failure.
  virtual IoResult Write(base::ByteView data) = 0;
  // Ends the stream and wakes pending reads and writes. Must not block for
  // long: the multiplexer calls it from its shutdown path.
  virtual base::Error Close() = 0;
};

// Reads exactly buf.size() bytes. An end of stream in the middle gives
// ErrUnexpectedEOF, one before the first byte ErrEOF.
inline const base::Error& ErrUnexpectedEOF = base::ErrUnexpectedEOF;
base::Error ReadFull(ByteStream& s, base::MutableByteView buf);

}  // namespace kestry::streammux

#endif  // KESTRY_INTERNAL_STREAMMUX_BYTE_STREAM_H_
