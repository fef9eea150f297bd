/* Declares A, which the code in b and d calls. */
int A();
