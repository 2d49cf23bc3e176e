// "frame" requests in the orders a person in an editor asks for them (play,
// steps back, scrubbing, the same frame again), through the built helper:
// whatever was kept from earlier requests, every reply is the one a fresh
// helper gives for that frame, and the memory kept stays within its budget.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/reading/frame_cache.h"
#include "support/helper_process.h"
#include "support/media_oracle.h"

namespace {

namespace fs = std::filesystem;

const std::string kPattern = "-f lavfi -i testsrc2=s=64x48:r=25:d=2";

struct Movie {
  std::string name;
  std::string arguments; // for makeFixture; empty: made by make
  std::string (*make)() = nullptr;
};

std::string h264() {
  return makeFixture("editor_h264.mp4", kPattern + " -c:v libx264 -bf 3 -g 25 -pix_fmt yuv420p");
}

const Movie kMovies[] = {
    {"H.264 with B-frames", "", h264},
    {"editor_hevc_open_gop.mkv",
     kPattern + " -c:v libx265 -pix_fmt yuv420p -x265-params "
                "keyint=12:min-keyint=12:open-gop=1:bframes=3:scenecut=0:log-level=error"},
    {"editor_vfr.mp4",
     kPattern + " -vf \"setpts='if(lt(N,20),N*0.04,0.8+(N-20)*0.1)/TB'\" -c:v libx264 -bf 2 -g 12 -pix_fmt yuv420p "
                "-fps_mode passthrough"},
    {"edit list after a cut inside a GOP", "",
     [] { return makeFixture("editor_cut.mp4", "-ss 0.5 -i " + shellQuote(h264()) + " -c copy"); }},
    {"editor_hlg.mp4",
     kPattern + " -vf format=gbrpf32le,zscale=tin=709:pin=709:t=arib-std-b67:p=2020:m=2020_ncl:r=tv:npl=203,"
                "format=yuv420p10le -c:v libx265 -x265-params keyint=20:bframes=2:log-level=error "
                "-color_primaries bt2020 -color_trc arib-std-b67 -colorspace bt2020nc"},
    {"editor_vp9.webm", kPattern + " -c:v libvpx-vp9 -deadline realtime -g 20"},
    {"editor_vp9_alpha.webm",
     kPattern + " -vf format=rgba,colorchannelmixer=aa=0.5,format=yuva420p -c:v libvpx-vp9 -deadline realtime "
                "-g 20 -pix_fmt yuva420p"},
    {"editor_prores.mov", kPattern + " -c:v prores_ks"},
    {"editor_prores4444.mov", kPattern + " -vf format=yuva444p10le -c:v prores_ks -profile:v 4"},
    {"editor_av1.mkv", kPattern + " -c:v libaom-av1 -cpu-used 8 -g 20"},
};

// A movie of the table, made if need be, with its frames' times.
struct MovieFrames {
  std::string path;
  std::vector<double> times;
  int count() const { return static_cast<int>(times.size()); }
  // Frame i's time from the first frame's.
  double timeOf(int i) const { return times[static_cast<std::size_t>(i)] - times[0]; }
};

MovieFrames framesOf(const Movie& movie) {
  MovieFrames frames;
  frames.path = movie.make ? movie.make() : makeFixture(movie.name, movie.arguments);
  frames.times = ffprobeFrameTimes(frames.path);
  return frames;
}

std::string frameRequest(const std::string& path, double time) {
  return requestLine({{"op", "frame"}, {"path", path}, {"time", time}});
}

std::string payloadOf(const HelperReply& reply) {
  EXPECT_EQ(reply.header.value("ok", false), true) << reply.line;
  return std::string(reply.payload.begin(), reply.payload.end());
}

// One session plays every frame, then steps back through all of them,
// scrubs back and forth around the middle and asks one frame again: each
// reply must be the bytes that session played for that frame, and a sample
// of frames must be what a fresh helper answers for them alone.
TEST(EditorAccess, GivesTheBytesOfAFreshHelperInEveryOrder) {
  for (const Movie& movie : kMovies) {
    SCOPED_TRACE(movie.name);
    const MovieFrames frames = framesOf(movie);
    ASSERT_GE(frames.count(), 20);
    const std::string& path = frames.path;
    const int count = frames.count();
    auto timeOf = [&](int i) { return frames.timeOf(i); };

    HelperProcess helper;
    std::map<int, std::string> played;
    for (int i = 0; i < count; ++i) played[i] = payloadOf(helper.request(frameRequest(path, timeOf(i))));
    std::vector<int> order;
    auto walk = [&](int from, int to) {
      for (int i = from, step = to > from ? 1 : -1; i != to + step; i += step) order.push_back(i);
    };
    const int middle = count / 2;
    walk(count - 1, 0);
    walk(middle, middle + 6);
    walk(middle + 5, middle - 6);
    walk(middle - 5, middle + 6);
    order.insert(order.end(), {middle, middle, middle});
    for (int i : order) EXPECT_EQ(payloadOf(helper.request(frameRequest(path, timeOf(i)))), played[i]) << "frame " << i;
    EXPECT_EQ(helper.finish(), 0);
    EXPECT_EQ(helper.errors(), "");

    for (int i : {0, count / 3, middle + 1, count - 2}) {
      HelperProcess fresh;
      EXPECT_EQ(payloadOf(fresh.request(frameRequest(path, timeOf(i)))), played[i]) << "fresh helper, frame " << i;
      fresh.finish();
    }
  }
}

std::string probeRequest(const std::string& path) { return requestLine({{"op", "probe"}, {"path", path}}); }

// A probe leaves its movie open for the frames asked next, and a probe of a
// movie open for its frames answers from it: the replies are a fresh
// helper's all the same, whether the first frame asked is the first, one in
// the middle of a group of pictures, or the last, and the frame source
// opens the file only once.
TEST(EditorAccess, SharesOneOpenedMovieBetweenProbeAndFrames) {
  for (const Movie& movie : kMovies) {
    SCOPED_TRACE(movie.name);
    const MovieFrames frames = framesOf(movie);
    ASSERT_GE(frames.count(), 20);
    HelperProcess probeAlone;
    const std::string probed = probeAlone.request(probeRequest(frames.path)).line;
    probeAlone.finish();

    for (int first : {0, frames.count() / 2 + 1, frames.count() * 9 / 10}) {
      SCOPED_TRACE("first frame " + std::to_string(first));
      HelperProcess helper;
      EXPECT_EQ(helper.request(probeRequest(frames.path)).line, probed);
      for (int i : {first, first / 2, frames.count() - 1}) {
        const std::string request = frameRequest(frames.path, frames.timeOf(i));
        HelperProcess fresh;
        EXPECT_EQ(payloadOf(helper.request(request)), payloadOf(fresh.request(request))) << "frame " << i;
        fresh.finish();
      }
      EXPECT_EQ(helper.request(probeRequest(frames.path)).line, probed);
      EXPECT_EQ(helper.finish(), 0);
      EXPECT_EQ(helper.errors(), "");
    }
  }
}

// Once the host goes quiet, the movies other than the last one asked let
// their decoders go: played on afterwards, each gives the frames it gives
// played without the pause, from kept frames and from a new decoder alike.
TEST(EditorAccess, PlaysOnAfterIdleMoviesLetTheirDecodersGo) {
  TempDir dir;
  const std::string first = h264(), second = dir / "layer.mp4";
  fs::copy_file(makeFixture("editor_hevc_open_gop.mkv", kMovies[1].arguments), dir / "layer.mkv");
  fs::rename(dir / "layer.mkv", second);
  std::vector<std::string> straight, paused;
  for (bool pause : {false, true}) {
    HelperProcess helper;
    std::vector<std::string>& replies = pause ? paused : straight;
    for (int i = 0; i < 30; ++i) {
      if (pause && i == 10) std::this_thread::sleep_for(std::chrono::milliseconds(600));
      for (const std::string& path : {first, second}) replies.push_back(payloadOf(helper.request(frameRequest(path, i / 25.0))));
    }
    EXPECT_EQ(helper.finish(), 0);
  }
  ASSERT_EQ(paused.size(), straight.size());
  for (std::size_t i = 0; i < paused.size(); ++i) EXPECT_EQ(paused[i], straight[i]) << "request " << i;
}

// Frames kept from a movie answer only while its path names that movie: a
// re-render saved over it is read afresh, kept frames and drawing included.
TEST(EditorAccess, ReadsAFileReplacedUnderItsPathAfresh) {
  TempDir dir;
  const std::string path = dir / "clip.mp4";
  // Of another size, so that a probe tells the two apart.
  const std::string other = makeFixture("editor_other_80x60.mp4", "-f lavfi -i testsrc=s=80x60:r=25:d=2 -c:v "
                                                                  "libx264 -bf 3 -g 25 -pix_fmt yuv420p");
  fs::copy_file(h264(), path);
  HelperProcess helper;
  helper.request(probeRequest(path));
  for (int i : {20, 19, 18, 17, 16, 18, 18}) helper.request(frameRequest(path, i / 25.0));
  fs::copy_file(other, dir / "new.mp4");
  fs::rename(dir / "new.mp4", path);
  {
    HelperProcess fresh;
    const std::string probed = fresh.request(probeRequest(path)).line;
    EXPECT_NE(probed.find("\"w\":80"), std::string::npos) << probed;
    EXPECT_EQ(helper.request(probeRequest(path)).line, probed);
    fresh.finish();
  }
  for (int i : {18, 17, 19, 16}) {
    HelperProcess fresh;
    EXPECT_EQ(payloadOf(helper.request(frameRequest(path, i / 25.0))),
              payloadOf(fresh.request(frameRequest(path, i / 25.0))))
        << "frame " << i;
    fresh.finish();
  }
  EXPECT_EQ(helper.finish(), 0);
}

std::int64_t statusBytes(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1)) * 1024; // given in kB
  return -1;
}

// Stepping back through a whole 1080p group of pictures would keep 150
// decoded frames (470 MB) without a bound; the frames kept stay within the
// cache's budget, and what the requests used on top of it goes back to the
// system once the host stops asking.
TEST(EditorAccess, KeepsItsMemoryWithinTheFrameCacheBudget) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers keep shadow memory, and freed memory in quarantine";
#endif
  const std::string path = makeFixture("editor_1080p_gop150.mp4", "-f lavfi -i testsrc2=s=1920x1080:r=25:d=6 -c:v "
                                                                  "libx264 -preset ultrafast -g 150 -pix_fmt yuv420p");
  HelperProcess helper;
  helper.setReplyTimeout(std::chrono::seconds(120));
  // Everything the helper holds besides the frame cache: its code and
  // libraries, decoder tables, a frame being drawn, and its reply.
  constexpr std::int64_t kBesidesTheCache = std::int64_t{150} << 20;
  for (int i = 149; i >= 0; --i) helper.request(frameRequest(path, i / 25.0));
  const std::int64_t peak = statusBytes(helper.pid(), "VmHWM");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::int64_t after = statusBytes(helper.pid(), "VmRSS");
  EXPECT_LE(after, kBesidesTheCache + static_cast<std::int64_t>(kFrameCacheBytes));
  // At the peak, the frames the cache lets go have not all gone back yet:
  // the spare decoder blocks (64 MB) and one more drawn frame.
  EXPECT_LE(peak, kBesidesTheCache + static_cast<std::int64_t>(kFrameCacheBytes) + (std::int64_t{96} << 20));
  EXPECT_EQ(helper.finish(), 0);
}

} // namespace
