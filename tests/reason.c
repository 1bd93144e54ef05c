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
    return fputs(strerror(atoi(argv[1])), stdout) == EOF || fclose(stdout) != 0;
}
