/*
 * A is the constant 1, which B and D pass on.
 */
#include "internal/a/a.h"
int A() { return 1; }
