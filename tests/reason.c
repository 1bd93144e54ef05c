/* Prints the C library's reason for the error number given. Linked against
 * the C library readint is linked against, it tells the tests what readint
 * itself says for an error, whichever library that is. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    char* end = NULL;
    const long error = strtol(argv[1], &end, 10);
    if (*argv[1] == '\0' || *end != '\0' || error < 0 || error > 4095)
        return 2;
    return fputs(strerror((int)error), stdout) == EOF || fclose(stdout) != 0;
}
