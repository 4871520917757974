/* Stands in the bundle's executable slot where the launcher itself cannot be linked (the
   macOS compile check on Linux): the bundle's layout can be checked all the same. */
#include <stdio.h>

int main(void) {
    puts("Veltaris Launcher bundle layout (no launcher in this build)");
    return 1;
}
