#pragma once
namespace agent {
// Runs the subcommand named by argv[1]; returns the process exit status.
int runMain(int argc, char** argv);
}
