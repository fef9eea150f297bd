/* C is a constant 3; inline lets several sources include it. */
inline int C() { return 3; }
