#include "channel/handle_line.h"
#include "channel/utf8.h"

#include <chrono>
#include <optional>
#include <string>

#include "audio/decode_audio.h"
#include "channel/failure.h"
#include "channel/line_reader.h"
#include "channel/reply.h"
#include "channel/request.h"
#include "encode/write_video.h"
#include "inspect/frame.h"
#include "inspect/native_image.h"
#include "inspect/probe.h"
#include "platform/process/process.h"
#include "resolve/transcode_for_resolve.h"

namespace {

// How long the host stays quiet before memory is given back: longer than the
// gaps between frames of anything played (a frame every 40 ms at 25 fps, or
// an arrow key's repeat), well inside a second.
constexpr std::chrono::milliseconds kQuietBeforeGivingBack{250};

void serveProbe(const Request& request) {
  std::string path = text(request, "path");
  needPath(path);
  respond(probe(path));
}

void serveFrame(const Request& request, bool still) {
  std::string path = text(request, "path");
  double time = readNumber(request, "time");
  needPath(path);
  Raster raster = frame(path, time, still);
  Reply header = successReply();
  header["w"] = raster.width;
  header["h"] = raster.height;
  header["bytes"] = static_cast<std::int64_t>(raster.size());
  respond(header, {raster.data(), raster.size()});
  if (!still) frameSent(path);
}

void serveAudio(const Request& request) {
  std::string path = text(request, "path");
  std::string output = text(request, "output");
  needPath(path);
  needPath(output);
  respond(decodeAudio(path, output));
}

void serveResolveSource(const Request& request) {
  std::string path = text(request, "path");
  std::string output = text(request, "output");
  bool constantFrames = readBool(request, "constantFrames");
  needPath(path);
  needPath(output);
  respond(transcodeForResolve(path, output, constantFrames));
}

void serveEncode(const Request& request) { respond(writeVideo(request)); }

struct Route {
  std::string_view op;
  void (*serve)(const Request&);
};

constexpr Route routes[] = {
    {"probe", serveProbe},
    {"frame", [](const Request& r) { serveFrame(r, false); }},
    {"image", [](const Request& r) { serveFrame(r, true); }},
    {"audio", serveAudio},
    {"resolve-source", serveResolveSource},
    {"encode", serveEncode},
};

} // namespace

void handleLine(std::string_view line) {
  try {
    Request request = parseRequest(replaceInvalidUtf8(line));
    need(request.is_object(), "Invalid JSON request");
    std::string op = text(request, "op");
    for (const Route& route : routes) {
      if (route.op == op) {
        route.serve(request);
        return;
      }
    }
    fail("Unknown native media operation");
  } catch (const std::exception& failure) {
    respond(errorReply(describeFailure(failure)));
  } catch (...) {
    respond(errorReply("Unknown failure"));
  }
}

void runRequestLoop(int fd) {
  LineReader reader(fd);
  for (;;) {
    // Between bursts of requests the helper holds only what it keeps on
    // purpose: what the last requests freed goes back to the system once the
    // host has gone quiet, and not while it plays on, when the next frame
    // would take that memory back at once.
    if (!reader.waitForInput(kQuietBeforeGivingBack)) {
      releaseIdleDecoders();
      giveMemoryBack();
    }
    std::optional<std::string> line = reader.next();
    if (!line) return;
    handleLine(*line);
  }
}
