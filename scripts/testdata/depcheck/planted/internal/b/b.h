/*
 * Declares B and passes A's declaration on to its includers.
 */
#include "internal/a/a.h"
int B();
