// The morlith executable.

#include "main/program.hpp"

int main(int argc, char** argv) { return morlith::startup::main_entry(argc, argv); }
