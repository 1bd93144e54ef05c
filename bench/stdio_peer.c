/* The plain form of the program, as a user would write it with stdio:
 * the yardstick that readint's start-up and scan are measured against. */
#include <stdio.h>
#include <stdlib.h>

int n;

int main(void)
{
    printf("Enter an integer:");
    /* As a user would write it, result unchecked: the yardstick, not a model. */
    scanf("%d", &n); /* NOLINT(cert-err33-c,cert-err34-c) */
    printf("n = %d\n", n);
    exit(0);
}
