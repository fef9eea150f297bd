/* Declares D without a.h, so callers of A include that themselves. */
int D();
