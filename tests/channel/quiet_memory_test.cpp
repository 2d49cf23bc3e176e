// Memory between requests: what a big request used goes back to the system
// once the host stops asking, instead of staying with the helper for the
// rest of an editing session.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/fixtures.h"
#include "support/helper_process.h"

namespace {

std::int64_t statusBytes(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1)) * 1024; // given in kB
  return -1;
}

// A 1080p encode from a movie peaks at a few hundred MB (the encoder's look
// ahead, its threads' pictures); a second after its reply the helper holds
// what it keeps on purpose: the source movie still open for the next
// request, and itself.
TEST(QuietMemory, GoesBackASecondAfterTheReply) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers keep shadow memory, and freed memory in quarantine";
#endif
  const std::string source = makeFixture("quiet_1080p.mp4", "-f lavfi -i testsrc2=s=1920x1080:r=25:d=1.2 -c:v libx264 "
                                                            "-preset ultrafast -pix_fmt yuv420p");
  TempDir dir;
  HelperProcess helper;
  helper.setReplyTimeout(std::chrono::seconds(300));
  HelperReply reply = helper.request(requestLine({{"op", "encode"},
                                                  {"source", source},
                                                  {"sourceFrames", 30},
                                                  {"width", 1920},
                                                  {"height", 1080},
                                                  {"fps", 25},
                                                  {"codec", "h264"},
                                                  {"output", dir / "out.mp4"}}));
  ASSERT_EQ(reply.header.value("ok", false), true) << reply.line;
  const std::int64_t peak = statusBytes(helper.pid(), "VmHWM");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::int64_t after = statusBytes(helper.pid(), "VmRSS");
  EXPECT_LE(after, std::int64_t{150} << 20) << "peak " << (peak >> 20) << " MB";
  EXPECT_LE(after, peak / 2) << "peak " << (peak >> 20) << " MB";
  EXPECT_EQ(helper.finish(), 0);
}

} // namespace
