// Starting a program of the suite as a child process of a test.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// fork and exec `args` (the program first); in `directory` unless empty; with standard output
// on `stdoutFd` unless it is -1. Returns the child's pid (or -1).
pid_t spawnChild(std::vector<std::string> args, const std::string& directory = "",
                 int stdoutFd = -1);
