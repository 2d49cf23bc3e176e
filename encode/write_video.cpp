/*
 * Carries one encode request from its JSON values to a finished movie and a reply. A single state
 * object passes through the stages: the request is read and checked, the writer is configured and
 * started, frames and sound are fed, and the file is completed. Both inputs must be added before
 * writing starts. The reply is built last because the feed may lower the frame count when a source
 * ends early.
 */
#include "encode/write_video.h"

#include <algorithm>
#include <cmath>

#include "channel/failure.h"
#include "encode/audio_mux.h"
#include "encode/completion.h"
#include "encode/encode_state.h"
#include "encode/frame_feed.h"
#include "platform/files/output_file.h"
#include "platform/writing/frame_rate.h"

namespace {

constexpr std::int64_t kMinimumBitRate = 200000;

struct CodecRow {
  std::string_view name;
  VideoCodec codec;
};

constexpr CodecRow kCodecs[] = {
    {"h264", VideoCodec::h264},
    {"hevc", VideoCodec::hevc},
    {"prores422", VideoCodec::prores422},
    {"prores4444", VideoCodec::prores4444},
};

bool endsWithMov(const std::string& path) {
  // Keeps the subtraction below from wrapping on short paths.
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  // Taking each byte as unsigned char matters: tolower is undefined for negative values, which
  // bytes of a non-ASCII name could give.
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == ".mov";
}

bool isProRes(VideoCodec codec) { return codec == VideoCodec::prores422 || codec == VideoCodec::prores4444; }

// Steps 1 to 6: everything that can be refused before anything is made.
EncodeState readRequest(const Request& request) {
  EncodeState state;
  state.output = text(request, "output");
  state.codecName = text(request, "codec");

  // A missing, fractional or non-numeric size becomes 0, which the geometry check below refuses.
  state.width = readInteger(request, "width").value_or(0);
  state.height = readInteger(request, "height").value_or(0);
  state.fps = readNumber(request, "fps", 30);
  state.source = readText(request, "source");
  // A source text, even an empty one, selects source mode, and "frames" is then not read.
  if (state.source) {
    state.frameCount = readInteger(request, "sourceFrames").value_or(0);
  } else {
    state.framePaths = readTextList(request, "frames").value_or(std::vector<std::string>{});
    state.frameCount = static_cast<std::int64_t>(state.framePaths.size());
  }
  // Comes before the division and the frame-rate conversion, so both get a finite rate above zero.
  need(state.width >= 1 && state.height >= 1 && std::isfinite(state.fps) && state.fps > 0 && state.frameCount >= 1,
       "Invalid video geometry or empty frame list");
  state.endTime = static_cast<double>(state.frameCount) / state.fps;
  state.frameRate = constantFrameRate(state.fps);

  // Every path the encode will open or create, before any is looked at.
  needPath(state.output);
  if (state.source) needPath(*state.source);
  for (const std::string& path : state.framePaths) needPath(path);
  if (std::optional<std::string> audio = readText(request, "audio")) needPath(*audio);

  need(!itemExistsAt(state.output), "Video output already exists");
  // Names match exactly, case included: "h264" is found, "H264" fails.
  const CodecRow* row = std::find_if(std::begin(kCodecs), std::end(kCodecs),
                                     [&](const CodecRow& r) { return r.name == state.codecName; });
  if (row == std::end(kCodecs)) fail("No Apple encoder for " + state.codecName);
  state.codec = row->codec;
  state.movOutput = endsWithMov(state.output);
  need(state.movOutput || !isProRes(state.codec), "ProRes requires MOV");
  return state;
}

VideoSettings videoSettings(const EncodeState& state, const Request& request) {
  VideoSettings settings;
  settings.codec = state.codec;
  settings.width = state.width;
  settings.height = state.height; // tagged ITU-R 709 throughout, by default
  settings.frameRate = state.frameRate;
  // The inverse of the rate, since frames are appended with their index as the time: at 30/1 a
  // tick lasts 1/30 second and frame 90 lands at 3 seconds.
  settings.timeBase = {state.frameRate.den, state.frameRate.num}; // one tick a frame
  if (!isProRes(state.codec)) {
    // A bit rate from the request is passed on as given; the 200000 floor applies only to the
    // computed default.
    std::optional<std::int64_t> bitRate = readInteger(request, "bitrate");
    if (!bitRate) bitRate = defaultBitRate(state.width, state.height, state.fps);
    need(bitRate.has_value(), "Apple encoder cannot apply these settings");
    settings.averageBitRate = *bitRate;
  }
  return settings;
}

Reply result(const EncodeState& state) {
  Reply reply = successReply();
  reply["frames"] = state.frameCount;
  reply["fps"] = state.fps;
  reply["audio"] = state.audio.input.has_value();
  reply["path"] = state.output;
  reply["codec"] = state.codecName;
  return reply;
}

} // namespace

// The rate loses its fraction before multiplying: 1920 × 1080 at 29.97 counts 29 frames, giving
// 60134400 / 6 = 10022400. At 160 × 120 and 30 the result, 96000, is raised to 200000.
std::optional<std::int64_t> defaultBitRate(std::int64_t width, std::int64_t height, double fps) {
  // trunc(fps) must itself fit before the products are taken.
  if (!(fps < 9223372036854775808.0)) return std::nullopt;
  const auto wholeFps = static_cast<std::int64_t>(std::trunc(fps));
  std::int64_t pixels, perSecond;
  if (__builtin_mul_overflow(width, height, &pixels) || __builtin_mul_overflow(pixels, wholeFps, &perSecond))
    return std::nullopt;
  return std::max(kMinimumBitRate, perSecond / 6);
}

Reply writeVideo(const Request& request) {
  EncodeState state = readRequest(request);

  state.writer = std::make_unique<MovieWriter>(
      state.output, state.movOutput ? MovieContainer::quickTime : MovieContainer::mpeg4);
  VideoSettings settings = videoSettings(state, request);
  need(state.writer->canApply(settings), "Apple encoder cannot apply these settings");
  need(state.writer->addVideoInput(settings), "Apple video writer refuses input");

  // An empty audio path means no sound. A missing "audioCodec" compares unequal to "pcm" and so
  // selects AAC.
  if (std::optional<std::string> audio = readText(request, "audio"); audio && !audio->empty())
    setUpAudio(state, *audio, readText(request, "audioCodec") == "pcm");

  if (!state.writer->startWriting()) {
    // Something appeared at the path since it was checked; it stays as it is.
    need(!state.writer->outputExisted(), "Video output already exists");
    std::string error = state.writer->errorText();
    fail(error.empty() ? "Video writer start failed" : error);
  }
  // Must precede the feed: pumping takes an empty pending chunk for the end of the track and would
  // close the audio input at once.
  startAudioReader(state);
  feedFrames(state);
  completeEncode(state);
  return result(state);
}
