/* Declares A, which b.h passes on to whatever includes it. */
int A();
