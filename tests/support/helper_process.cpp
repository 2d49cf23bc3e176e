/*
 * Runs a program as a child process with its three standard streams on pipes, and exchanges
 * request lines, reply headers and binary payloads with it. The constructor forks and executes the
 * command; read() cuts replies out of buffer_, which readMore() refills from the child's output,
 * and bytes beyond one reply stay there for the next. finish() ends the input, gathers what is
 * left of both outputs and reaps the child.
 */
#include "support/helper_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A pipe may take only part of the data, so the loop moves on by what was accepted.
void writeAllTo(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("helper input closed");
    data += n;
    size -= static_cast<size_t>(n);
  }
}

std::string readAllFrom(int fd) {
  std::string all;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return all;
    all.append(chunk, static_cast<size_t>(n));
  }
}

} // namespace

HelperProcess::HelperProcess(const std::string& workingDir, const std::string& executable,
                             const std::vector<std::string>& launcher) {
  // With the default action, writing to a helper that has exited would kill the test process;
  // ignored, the write fails and writeAllTo throws. This holds for the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original descriptors out of the helper; the dup2 copies lack the flag
  // and survive. A helper holding the write end of its own input would never see end of file.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  std::vector<std::string> command = launcher;
  command.push_back(executable.empty() ? QNM_HELPER_PATH : executable);
  // These pointers reach into command's strings, so command must stay unchanged until the exec.
  std::vector<char*> argv;
  for (std::string& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // finish() then returns 126, or 127 when the exec below fails.
    if (!workingDir.empty() && ::chdir(workingDir.c_str()) != 0) ::_exit(126);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
}

HelperProcess::~HelperProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_})
    if (fd >= 0) ::close(fd);
}

void HelperProcess::send(const std::string& text) { writeAllTo(in_, text.data(), text.size()); }

bool HelperProcess::readMore() {
  if (replyTimeout_) {
    pollfd ready{out_, POLLIN, 0};
    int count = 0;
    // Each call waits the full limit anew, so it bounds the silence between bytes, not the whole
    // reply.
    do count = ::poll(&ready, 1, static_cast<int>(replyTimeout_->count()));
    while (count < 0 && errno == EINTR);
    if (count == 0)
      throw std::runtime_error("no reply from the helper within " + std::to_string(replyTimeout_->count()) + " ms");
  }
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

HelperReply HelperProcess::read() {
  size_t lf;
  while ((lf = buffer_.find('\n')) == std::string::npos)
    if (!readMore()) throw std::runtime_error("helper closed its output before a reply line: " + buffer_);
  HelperReply reply;
  reply.line = buffer_.substr(0, lf);
  buffer_.erase(0, lf + 1);
  reply.header = nlohmann::json::parse(reply.line);
  // A header without "bytes" has no payload. With 12 announced and 20 buffered, 8 bytes remain for
  // the next reply.
  auto bytes = reply.header.value("bytes", std::uint64_t{0});
  while (buffer_.size() < bytes)
    if (!readMore()) throw std::runtime_error("helper closed its output inside a payload");
  reply.payload.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(bytes));
  buffer_.erase(0, bytes);
  return reply;
}

HelperReply HelperProcess::request(const std::string& line) {
  sendLine(line);
  return read();
}

void HelperProcess::closeOutput() {
  ::close(out_);
  out_ = -1;
}

int HelperProcess::finish() {
  ::close(in_);
  in_ = -1;
  // Drain both streams at once so that neither pipe can fill and stall the helper.
  std::thread errors([this] { errors_ = readAllFrom(err_); });
  rest_ = buffer_ + (out_ >= 0 ? readAllFrom(out_) : std::string());
  buffer_.clear();
  errors.join();
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Tells the destructor that no child is left to kill or wait for.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::int64_t HelperProcess::peakResidentBytes() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024; // given in kB
  return -1;
}

std::string requestLine(const nlohmann::json& request) { return request.dump(); }
