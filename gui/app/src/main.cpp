/*
 * Passes the command line to `run`, which does not return.
 */
#include "lib.hpp"

int main(int argc, char** argv) {
    tavrin::gui::run(argc, argv);
}
