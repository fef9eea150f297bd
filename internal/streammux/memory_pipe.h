// An in-memory, bounded, full-duplex byte pipe: the byte stream of tests and
// benchmarks. Closing either end closes both: reads drain what was written
// and then see ErrEOF, writes fail with ErrClosedPipe.
#ifndef KESTRY_INTERNAL_STREAMMUX_MEMORY_PIPE_H_
#define KESTRY_INTERNAL_STREAMMUX_MEMORY_PIPE_H_

#include <memory>
#include <utility>

#include "internal/streammux/byte_stream.h"

namespace kestry::streammux {

inline const base::Error ErrClosedPipe = base::Error::New("io: read/write on closed pipe");

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> NewMemoryPipe(
    size_t capacity = 1 << 20);

}  // namespace kestry::streammux

#endif  // KESTRY_INTERNAL_STREAMMUX_MEMORY_PIPE_H_
