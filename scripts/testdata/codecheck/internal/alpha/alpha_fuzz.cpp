// Clean: a fuzz harness asserts on texts as a test does.
#include <cstdlib>
#include "internal/alpha/alpha.h"
void Check(const kestry::base::Error& err) {
  if (err.text().substr(0, 6) != "ALPHA_") abort();
}
