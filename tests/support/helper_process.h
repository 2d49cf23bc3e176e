#pragma once
// Starts the built helper as a child process and speaks the line protocol to
// it: write request lines, read reply headers and their payloads.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

struct HelperReply {
  std::string line;          // the header line as sent, without its LF
  nlohmann::json header;     // the same, parsed
  std::vector<std::uint8_t> payload;
};

class HelperProcess {
public:
  // Starts the helper (by default the one this build made) in workingDir
  // (the test's own when empty). launcher, when given, is a command that runs
  // the helper: the helper's path is appended to it as its last argument.
  explicit HelperProcess(const std::string& workingDir = "", const std::string& executable = "",
                         const std::vector<std::string>& launcher = {});
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Writes text exactly as given (add the LF yourself).
  void send(const std::string& text);
  // Writes one request line with its LF.
  void sendLine(const std::string& line) { send(line + "\n"); }
  // Reads one reply: header line, then as many bytes as its "bytes" says.
  HelperReply read();
  // sendLine + read.
  HelperReply request(const std::string& line);
  // Closes our end of the helper's standard output, as a host that hangs up.
  void closeOutput();
  // From now on read() throws when no byte of a reply arrives within limit,
  // instead of waiting for ever on a helper that hangs.
  void setReplyTimeout(std::chrono::milliseconds limit) { replyTimeout_ = limit; }

  pid_t pid() const { return pid_; }
  // The helper's peak resident memory so far, in bytes (VmHWM of
  // /proc/<pid>/status); -1 when it cannot be read. Before finish().
  std::int64_t peakResidentBytes() const;
  // Closes the helper's input, collects the rest of its output, waits for it.
  // Returns the exit status (-1 when it did not exit normally).
  int finish();

  // Bytes of standard output not consumed by read(), after finish().
  const std::string& rest() const { return rest_; }
  // Everything the helper wrote to standard error, after finish().
  const std::string& errors() const { return errors_; }

private:
  bool readMore();

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<std::chrono::milliseconds> replyTimeout_;
  std::string buffer_;
  std::string rest_, errors_;
};

// The protocol line for a request object.
std::string requestLine(const nlohmann::json& request);
