// The errors of byte streams and connections that more than one unit reports:
// one value each, so that Is matches them whatever unit they came through.
// The end of a stream is base::ErrEOF (error.h).
#ifndef KESTRY_INTERNAL_BASE_IO_ERRORS_H_
#define KESTRY_INTERNAL_BASE_IO_ERRORS_H_

#include "internal/base/error.h"

namespace kestry::base {

// The end of a stream in the middle of something that had to be read whole.
inline const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
// A writer took fewer bytes than it was given and reported no error.
inline const Error ErrShortWrite = Error::New("short write");
// A read or write deadline passed.
inline const Error ErrIOTimeout = Error::New("i/o timeout");
// An operation on a connection or listener that was closed.
inline const Error ErrNetClosed = Error::New("use of closed network connection");

}  // namespace kestry::base

#endif  // KESTRY_INTERNAL_BASE_IO_ERRORS_H_
