/*
 * Declares B and hands A and C to its includers.
 */
#include "internal/a/a.h"
#include "internal/c/inline.h"
int B();
