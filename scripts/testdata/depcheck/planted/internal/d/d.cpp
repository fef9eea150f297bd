/*
 * D returns A's 1; d.h leaves a.h to this source.
 */
#include "internal/d/d.h"

#include "internal/a/a.h"
int D() { return A(); }
