// Planted: a sentinel's text on the right of the comparison.
#include <string>
#include "internal/alpha/alpha.h"
bool Gone(const std::string& shown) { return shown == alpha::ErrGone.text(); }
