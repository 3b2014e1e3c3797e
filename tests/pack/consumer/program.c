/* A program packed as it is: says so and ends with a code of its own. */
#include <stdio.h>

int main(int count, char **arguments)
{
    (void)arguments;
    printf("program with %d arguments\n", count - 1);
    return 0x5A000000 + count;
}
