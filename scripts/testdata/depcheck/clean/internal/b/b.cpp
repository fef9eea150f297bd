/*
 * B sums A and C, both reached through b.h alone.
 */
#include "internal/b/b.h"
int B() { return A() + C(); }
