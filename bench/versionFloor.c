/* The yardstick of bench/startup: a program that prints a version line as both programs'
 * --version does, written in C against the C library alone, so that its start-up is the
 * least that any program of this machine pays. */
#include <stdio.h>

int main(void) {
    puts("fare-version-floor 1.0.0");
    return 0;
}
