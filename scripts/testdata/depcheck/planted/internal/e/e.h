/* Declares E alone; More, defined in more.cpp, is not declared here. */
int E();
