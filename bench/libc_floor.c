/* The least a program started by a C library can do: nothing at all.
 * Linked as a static PIE against glibc (glibc_floor) or musl (musl_floor),
 * its start-up is what that C library's own initialisation costs before
 * main is reached. */
int main(void) { return 0; }
