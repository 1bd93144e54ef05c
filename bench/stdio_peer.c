/* The plain form of the program, as a user would write it with stdio:
 * the yardstick that readint's start-up and scan are measured against. */
#include <stdio.h>
#include <stdlib.h>

int n;

int main(void)
{
    printf("Enter an integer:");
    scanf("%d", &n);
    printf("n = %d\n", n);
    exit(0);
}
