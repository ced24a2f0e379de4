/*
 * Hands the command line to runMain and returns its status.
 */
#include "agent/dispatch.hpp"

int main(int argc, char** argv) { return agent::runMain(argc, argv); }
