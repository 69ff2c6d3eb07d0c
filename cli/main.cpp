// lumbus: drives a Lumbus module from the shell (lumbus --help).
#include "Commands.h"

int main(int argc, char** argv) {
    return lumbus_cli::Main(argc, argv);
}
