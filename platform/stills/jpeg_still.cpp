#include "platform/stills/jpeg_still.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include "platform/av_ptr.h"
#include "platform/stills/ffmpeg/ffmpeg_still.h"
#include "platform/stills/common/fresh_frame.h"
#include "platform/stills/tiff/tiff_colour.h"

namespace {

// A progressive or arithmetic file may hold any number of scans, each a pass
// over the whole picture's coefficients: far beyond what any encoder writes,
// a file with this many is refused rather than decoded for minutes.
constexpr int kMaxScans = 1000;

// One decompression and what its failure leaves behind. libjpeg reports a
// failure by calling error_exit, which must not return: it jumps back to the
// guarded call (completes), whose frames below hold nothing to destroy.
struct JpegSession {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  jpeg_progress_mgr progress{};
  std::jmp_buf jump{};
  int code = 0; // libjpeg's message code of the failure, 0 for ours
  char message[JMSG_LENGTH_MAX] = {};
  JOCTET* profile = nullptr; // the ICC profile's chunks put together, malloc'ed by libjpeg
  unsigned profileSize = 0;
  JSAMPROW* rows = nullptr; // where each decoded row goes
  bool stopped = false;     // the data ran out of rows without an error

  JpegSession() = default;
  JpegSession(const JpegSession&) = delete;
  JpegSession& operator=(const JpegSession&) = delete;
  ~JpegSession() {
    jpeg_destroy_decompress(&info); // nothing to do before create_decompress
    std::free(profile);
  }
};

JpegSession& sessionOf(j_common_ptr common) { return *static_cast<JpegSession*>(common->client_data); }

[[noreturn]] void stop(JpegSession& session) { std::longjmp(session.jump, 1); }

[[noreturn]] void onError(j_common_ptr common) {
  JpegSession& session = sessionOf(common);
  session.code = common->err->msg_code;
  (*common->err->format_message)(common, session.message);
  stop(session);
}

// Warnings (damaged data that libjpeg mends, as grey rows at a cut-short
// file's end) and traces are not reported: the helper writes nothing to
// standard error.
void onMessage(j_common_ptr, int) {}
void onOutput(j_common_ptr) {}

void onProgress(j_common_ptr common) {
  auto* info = reinterpret_cast<j_decompress_ptr>(common);
  if (info->input_scan_number <= kMaxScans) return;
  JpegSession& session = sessionOf(common);
  std::snprintf(session.message, sizeof session.message, "more than %d scans", kMaxScans);
  stop(session);
}

// Runs step, which calls libjpeg; false when libjpeg failed (the session
// then holds its words). Steps keep no objects that need destroying.
using Step = void (*)(JpegSession&, const std::uint8_t*, std::size_t);
bool completes(JpegSession& session, Step step, const std::uint8_t* data = nullptr, std::size_t size = 0) {
  if (setjmp(session.jump)) return false;
  step(session, data, size);
  return true;
}

void readHeader(JpegSession& session, const std::uint8_t* data, std::size_t size) {
  jpeg_create_decompress(&session.info);
  // No memory limit from the environment's JPEGMEM, which libjpeg reads:
  // the helper takes no settings from its environment.
  session.info.mem->max_memory_to_use = 0;
  session.info.progress = &session.progress;
  jpeg_mem_src(&session.info, data, static_cast<unsigned long>(size));
  jpeg_save_markers(&session.info, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&session.info, TRUE);
  if (!jpeg_read_icc_profile(&session.info, &session.profile, &session.profileSize)) session.profileSize = 0;
}

void readRows(JpegSession& session, const std::uint8_t*, std::size_t) {
  jpeg_decompress_struct& info = session.info;
  jpeg_start_decompress(&info);
  if (info.output_height != info.image_height) {
    session.stopped = true;
    return;
  }
  while (info.output_scanline < info.output_height) {
    const JDIMENSION first = info.output_scanline;
    if (jpeg_read_scanlines(&info, session.rows + first, info.output_height - first) == 0) {
      session.stopped = true;
      return;
    }
  }
}

std::unique_ptr<JpegSession> openSession() {
  auto session = std::make_unique<JpegSession>();
  session->info.err = jpeg_std_error(&session->errors);
  session->errors.error_exit = onError;
  session->errors.emit_message = onMessage;
  session->errors.output_message = onOutput;
  session->info.client_data = session.get();
  session->progress.progress_monitor = onProgress;
  return session;
}

// Files this libjpeg-turbo does not read but FFmpeg's decoder may: samples
// of 12 or 16 bits, lossless and hierarchical coding.
bool isFfmpegsToRead(const JpegSession& session) {
  return session.code == JERR_BAD_PRECISION || session.code == JERR_SOF_UNSUPPORTED;
}

[[noreturn]] void refuseJpeg(const StillFile& file, const JpegSession& session) {
  refuseStill(file, session.message[0] ? session.message : "libjpeg cannot decode the file");
}

std::vector<std::uint8_t> profileOf(const JpegSession& session) {
  if (!session.profile || session.profileSize == 0) return {};
  return {session.profile, session.profile + session.profileSize};
}

void decodeInto(StillFile& file, JpegSession& session, std::uint8_t* first, std::ptrdiff_t rowBytes) {
  // Unscaled: as many rows out as the file has (output_height is only set
  // once decompression starts).
  std::vector<JSAMPROW> rows(session.info.image_height);
  for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = first + static_cast<std::ptrdiff_t>(y) * rowBytes;
  session.rows = rows.data();
  if (!completes(session, readRows)) refuseJpeg(file, session);
  session.rows = nullptr;
  if (session.stopped) refuseStill(file, "the rows end early");
}

// Grey, YCbCr and RGB files: libjpeg's own conversion, straight into the
// frame. Three bytes a pixel rather than four: a quarter less memory to
// fault in and write, for a widening the drawing does in SIMD.
Picture colourPicture(StillFile& file, JpegSession& session) {
  jpeg_decompress_struct& info = session.info;
  const bool grey = info.jpeg_color_space == JCS_GRAYSCALE;
  info.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  av::FramePtr frame = stillFrame(file.path(), static_cast<int>(info.image_width), static_cast<int>(info.image_height),
                                  grey ? AV_PIX_FMT_GRAY8 : AV_PIX_FMT_RGB24);
  decodeIntoFreshFrame(frame.get(), [&] { decodeInto(file, session, frame->data[0], frame->linesize[0]); });
  return readerPicture(std::move(frame), stillProfileSpace(profileOf(session)), AlphaMode::opaque);
}

// CMYK and YCCK files: inks, turned into sRGB through the file's CMYK
// profile, or taken as ideal without one. Adobe's files (those with an
// APP14 marker, as Photoshop writes them) store each ink inverted.
Picture inkPicture(StillFile& file, JpegSession& session) {
  jpeg_decompress_struct& info = session.info;
  info.out_color_space = JCS_CMYK;
  const int width = static_cast<int>(info.image_width), height = static_cast<int>(info.image_height);
  av::FramePtr frame = stillFrame(file.path(), width, height, AV_PIX_FMT_RGB24);
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  std::vector<std::uint8_t> inks(rowBytes * static_cast<std::size_t>(height));
  decodeInto(file, session, inks.data(), static_cast<std::ptrdiff_t>(rowBytes));
  if (info.saw_Adobe_marker)
    for (std::uint8_t& ink : inks) ink = static_cast<std::uint8_t>(255 - ink);
  SampleRows from{};
  from.data = inks.data();
  from.rowBytes = static_cast<std::ptrdiff_t>(rowBytes);
  from.channels = 4;
  SampleRows to{};
  to.data = frame->data[0];
  to.rowBytes = frame->linesize[0];
  to.channels = 3;
  cmykToSrgb(from, to, width, height, false, profileOf(session));
  return readerPicture(std::move(frame), ColorSpace::named(ColorSpace::Kind::srgb), AlphaMode::opaque);
}

bool claimsJpeg(StillFile& file) {
  std::span<const std::uint8_t> head = file.head();
  return head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

Picture decodeJpeg(StillFile& file) {
  std::span<const std::uint8_t> bytes = file.bytes();
  std::unique_ptr<JpegSession> session = openSession();
  if (!completes(*session, readHeader, bytes.data(), bytes.size())) {
    if (isFfmpegsToRead(*session)) return kFfmpegStills.decode(file);
    refuseJpeg(file, *session);
  }
  jpeg_decompress_struct& info = session->info;
  checkStillSize(file.path(), info.image_width, info.image_height);
  // The accurate integer IDCT: with libjpeg-turbo's SIMD as fast as the
  // approximate one here, and the picture as the encoder meant it.
  info.dct_method = JDCT_ISLOW;
  switch (info.jpeg_color_space) {
  case JCS_GRAYSCALE:
  case JCS_YCbCr:
  case JCS_RGB: return colourPicture(file, *session);
  case JCS_CMYK:
  case JCS_YCCK: return inkPicture(file, *session);
  default: return kFfmpegStills.decode(file); // two components and other models libjpeg leaves unconverted
  }
}

} // namespace

const StillReader kJpegStills = {"JPEG", claimsJpeg, decodeJpeg};
