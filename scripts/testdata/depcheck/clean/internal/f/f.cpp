// Names what a.h declares without linking kestry_a, as declared.
#include "internal/a/a.h"

int f_size() { return 0; }
