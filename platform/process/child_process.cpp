#include "platform/process/child_process.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/files/unique_fd.h"

extern char** environ;

namespace {

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

std::string readToEnd(int fd) {
  std::string all;
  char chunk[1 << 14];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return all;
    all.append(chunk, static_cast<size_t>(got));
  }
}

int waitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

} // namespace

std::string executableDirectory() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) throwErrno("Cannot find the helper's own executable", errno);
    if (static_cast<size_t>(length) < path.size()) {
      path.resize(static_cast<size_t>(length));
      break;
    }
    path.resize(path.size() * 2);
  }
  return path.substr(0, path.rfind('/'));
}

ChildResult runChild(const std::string& executable, const std::vector<std::string>& arguments) {
  const std::string what = "Cannot launch " + executable;
  int ends[2];
  // Close-on-exec on both ends: only the child's dup2'd copy (its fd 2) stays open in it.
  if (::pipe2(ends, O_CLOEXEC) != 0) throwErrno(what, errno);
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);

  SpawnActions spawn;
  // Standard input too: the helper's is the host's request stream, and no
  // byte of it may go to a child.
  int status = posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
  if (status == 0) status = posix_spawn_file_actions_addopen(&spawn.actions, 1, "/dev/null", O_WRONLY, 0);
  if (status == 0) status = posix_spawn_file_actions_adddup2(&spawn.actions, writeEnd.get(), 2);
  if (status != 0) throwErrno(what, status);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  status = ::posix_spawn(&pid, executable.c_str(), &spawn.actions, nullptr, argv.data(), environ);
  if (status != 0) throwErrno(what, status);
  // Our copy of the write end must go, or the read below would never see its end.
  writeEnd.reset();

  ChildResult result;
  result.errorOutput = readToEnd(readEnd.get());
  result.exitStatus = waitForExit(pid);
  return result;
}
