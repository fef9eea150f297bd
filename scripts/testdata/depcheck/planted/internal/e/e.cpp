/*
 * E is a constant 5, which More passes on.
 */
#include "internal/e/e.h"
int E() { return 5; }
