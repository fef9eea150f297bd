// The framing the two-process test peers use to pass their signals through
// the driving script: a decimal length, a line feed, then that many bytes,
// written to standard output and read from standard input.
#ifndef KESTRY_INTERNAL_TESTSUPPORT_BLOB_PIPE_H_
#define KESTRY_INTERNAL_TESTSUPPORT_BLOB_PIPE_H_

#include <unistd.h>

#include <string>

namespace kestry::testsupport {

// Writes one blob to standard output; false when the pipe is gone.
inline bool WriteBlob(const std::string& s) {
  std::string out = std::to_string(s.size()) + "\n" + s;
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(1, out.data() + off, out.size() - off);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// Reads one blob of at most 9,999,999 bytes from standard input; false on
// end of input or a malformed length.
inline bool ReadBlob(std::string& s) {
  std::string len;
  char c;
  while (::read(0, &c, 1) == 1 && c != '\n') {
    if (c < '0' || c > '9' || len.size() == 7) return false;
    len += c;
  }
  if (len.empty()) return false;
  s.resize(std::stoul(len));
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::read(0, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

}  // namespace kestry::testsupport

#endif  // KESTRY_INTERNAL_TESTSUPPORT_BLOB_PIPE_H_
