/*
 * Exits 0 when B equals A plus the 3 from C.
 */
#include "internal/b/b.h"

#include "internal/a/a.h"
int main() { return B() - A() - 3; }
