#include "sonavox_lib/run.hpp"

namespace sonavox {
// The program takes no options of its own; a second launch's arguments go to the running instance.
int main() { return sonavox_lib::run(); }
}  // namespace sonavox

int main() { return sonavox::main(); }
