/*
 * B returns A's value unchanged, so it yields 1.
 */
#include "internal/b/b.h"

#include "internal/a/a.h"
int B() { return A(); }
