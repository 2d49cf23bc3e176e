// quillbeck-native-media: a media helper that answers one JSON request per
// line on standard input with one reply on standard output.

#include <csignal>
#include <unistd.h>

#include "channel/handle_line.h"
#include "channel/reply.h"
#include "platform/process/process.h"

int main() {
  // A host that closes its end must not kill us mid-write; the reply writer
  // sees EPIPE and ends the process quietly instead.
  std::signal(SIGPIPE, SIG_IGN);
  prepareProcess();
  widenReplyPipe();
  runRequestLoop(STDIN_FILENO);
  endProcess();
}
