/*
 * More returns E's 5, reaching it through the declaration in e.h.
 */
#include "internal/e/e.h"
int More() { return E(); }
