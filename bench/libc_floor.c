/* The least a program started by the C library can do: nothing at all.
 * Linked as readint's release build is (static PIE), its start-up is what
 * the C library's own initialisation costs before main is reached. */
int main(void) { return 0; }
