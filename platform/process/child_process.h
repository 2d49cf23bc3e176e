#pragma once
// Child processes: an executable started by absolute path with an argument
// vector (never through a shell), and the helper's own location, which is
// where the programs that ship with it are found.

#include <string>
#include <vector>

// The folder that holds this process's executable, from /proc/self/exe (not
// from PATH, argv[0] or the environment). Throws PlatformError.
std::string executableDirectory();

struct ChildResult {
  // The exit code; a child ended by a signal reports 128 + the signal number.
  int exitStatus = 0;
  // Everything the child wrote to its standard error, byte for byte.
  std::string errorOutput;
};

// Runs executable (an absolute path) with arguments (argv[1...]; argv[0] is
// the executable's path), standard input and output on /dev/null, standard
// error into a pipe that is read to its end before the child is waited for.
// Blocks until the child has exited, without a time limit. Throws
// PlatformError "Cannot launch <path>: <reason>" when it cannot be started.
ChildResult runChild(const std::string& executable, const std::vector<std::string>& arguments);
