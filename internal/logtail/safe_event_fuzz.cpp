// The safe-event parser on arbitrary lines: it must never crash, and what it
// accepts must name one of the fixed values.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/logtail/logtail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ev =
      kestry::logtail::ParseSafeEvent(std::string_view(reinterpret_cast<const char*>(data), size));
  if (ev.ok() && (ev->Severity < 1 || ev->Severity > 3 || ev->Component < 1 || ev->Component > 5 ||
                  ev->Event < 1 || ev->Event > 8)) {
    abort();
  }
  return 0;
}
