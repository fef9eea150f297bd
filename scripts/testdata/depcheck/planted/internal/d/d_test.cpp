/*
 * Exits 0 when D and A return the same value.
 */
#include "internal/d/d.h"

#include "internal/a/a.h"
int main() { return D() - A(); }
