/* Started at configure by cmake/startup.cmake, linked as readint is: it
 * starts only when the C library's start-up has applied the program's
 * relocations (its own stdio, as a PIE, holds pointers that need them) and
 * run its constructors. */
#include <stdio.h>

int main(void) { return puts("started") == EOF; }
