// veltaris-launcher: the application. `--version` prints the product and version;
// `--dev` loads the page from the local development server instead of the built-in copy.
#include "app/app.h"
#include "shell/run.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s %s\n", veltaris::kProductName, veltaris::kVersion);
            return 0;
        }
    }
    veltaris::shell::run(argc, argv);
}
