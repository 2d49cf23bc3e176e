#include "platform/stills/jxl_still.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include <jxl/decode.h>
#include <jxl/resizable_parallel_runner.h>

#include "platform/av_ptr.h"
#include "platform/error.h"
#include "platform/muted_stderr.h"

namespace {

struct JxlDeleter {
  void operator()(JxlDecoder* decoder) const { JxlDecoderDestroy(decoder); }
};
using JxlDecoderPtr = std::unique_ptr<JxlDecoder, JxlDeleter>;

struct RunnerDeleter {
  void operator()(void* runner) const { JxlResizableParallelRunnerDestroy(runner); }
};

// One runner for the process, made by the first JPEG XL still: its threads
// are started then and sleep between stills. Used from the request thread
// alone, one decoder at a time. None when it cannot be made: libjxl then
// decodes on the calling thread.
void* sharedRunner() {
  static const std::unique_ptr<void, RunnerDeleter> runner(JxlResizableParallelRunnerCreate(nullptr));
  return runner.get();
}

// As many threads as the picture is worth, up to one per core.
std::uint32_t threadsFor(const JxlBasicInfo& info) {
  const std::uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min(cores, JxlResizableParallelRunnerSuggestThreads(info.xsize, info.ysize));
}

// How the pixels are asked for, and the frame format they then fill.
struct Layout {
  JxlPixelFormat format{};
  AVPixelFormat pixels = AV_PIX_FMT_NONE;
};

Layout layoutFor(const JxlBasicInfo& info) {
  const bool grey = info.num_color_channels == 1, alpha = info.alpha_bits > 0;
  // Deeper samples (10, 12 and 16 bits, floating point) keep 16 bits up to
  // the drawing.
  const bool deep = info.bits_per_sample > 8;
  Layout layout;
  layout.format.num_channels = (grey ? 1u : 3u) + (alpha ? 1u : 0u);
  layout.format.data_type = deep ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8;
  layout.format.endianness = JXL_NATIVE_ENDIAN;
  if (grey) layout.pixels = deep ? (alpha ? AV_PIX_FMT_YA16 : AV_PIX_FMT_GRAY16) : (alpha ? AV_PIX_FMT_YA8 : AV_PIX_FMT_GRAY8);
  else layout.pixels = deep ? (alpha ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_RGB48) : (alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24);
  return layout;
}

bool isHdrTransfer(JxlTransferFunction transfer) {
  return transfer == JXL_TRANSFER_FUNCTION_PQ || transfer == JXL_TRANSFER_FUNCTION_HLG;
}

JxlColorEncoding srgbEncoding(bool grey) {
  JxlColorEncoding srgb{};
  srgb.color_space = grey ? JXL_COLOR_SPACE_GRAY : JXL_COLOR_SPACE_RGB;
  srgb.white_point = JXL_WHITE_POINT_D65;
  srgb.primaries = JXL_PRIMARIES_SRGB;
  srgb.transfer_function = JXL_TRANSFER_FUNCTION_SRGB;
  srgb.rendering_intent = JXL_RENDERING_INTENT_PERCEPTUAL;
  return srgb;
}

// Pixels coded as XYB (lossy files) can be decoded into any space. They
// come in the file's original space when libjxl can describe it; but an
// original ICC profile would give linear sRGB, which 8 bits band, and an HDR
// transfer 8 bits cannot hold: those come as sRGB.
void chooseDecodedSpace(JxlDecoder* decoder, const JxlBasicInfo& info) {
  if (info.uses_original_profile) return; // the file's own samples: no choice
  JxlColorEncoding original{};
  if (JxlDecoderGetColorAsEncodedProfile(decoder, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL, &original) ==
          JXL_DEC_SUCCESS &&
      !isHdrTransfer(original.transfer_function))
    return;
  const JxlColorEncoding srgb = srgbEncoding(info.num_color_channels == 1);
  JxlDecoderSetPreferredColorProfile(decoder, &srgb);
}

// The space of the pixels as decoded: sRGB by name where it is, so that
// drawing converts nothing; else the profile libjxl gives for them.
ColorSpace decodedSpace(JxlDecoder* decoder) {
  JxlColorEncoding data{};
  if (JxlDecoderGetColorAsEncodedProfile(decoder, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &data) == JXL_DEC_SUCCESS &&
      data.white_point == JXL_WHITE_POINT_D65 && data.transfer_function == JXL_TRANSFER_FUNCTION_SRGB) {
    if (data.color_space == JXL_COLOR_SPACE_GRAY) return ColorSpace::named(ColorSpace::Kind::untagged);
    if (data.color_space == JXL_COLOR_SPACE_RGB && data.primaries == JXL_PRIMARIES_SRGB)
      return ColorSpace::named(ColorSpace::Kind::srgb);
  }
  std::size_t size = 0;
  if (JxlDecoderGetICCProfileSize(decoder, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) != JXL_DEC_SUCCESS || size == 0)
    return ColorSpace::named(ColorSpace::Kind::untagged);
  std::vector<std::uint8_t> profile(size);
  if (JxlDecoderGetColorAsICCProfile(decoder, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, profile.data(), size) !=
      JXL_DEC_SUCCESS)
    return ColorSpace::named(ColorSpace::Kind::untagged);
  return stillProfileSpace(std::move(profile));
}

// Hands libjxl the frame's rows as the output: rows the frame's own stride
// apart (libjxl rounds each row up to a multiple of align).
void setOutput(const std::string& path, JxlDecoder* decoder, Layout& layout, AVFrame& frame) {
  layout.format.align = static_cast<std::size_t>(frame.linesize[0]);
  std::size_t needed = 0;
  const std::size_t available = static_cast<std::size_t>(frame.linesize[0]) * static_cast<std::size_t>(frame.height);
  if (JxlDecoderImageOutBufferSize(decoder, &layout.format, &needed) != JXL_DEC_SUCCESS || needed > available ||
      JxlDecoderSetImageOutBuffer(decoder, &layout.format, frame.data[0], needed) != JXL_DEC_SUCCESS)
    refuseStill(path, "libjxl cannot decode into the picture");
}

JxlDecoderPtr openDecoder(const std::string& path, std::span<const std::uint8_t> bytes) {
  JxlDecoderPtr decoder(JxlDecoderCreate(nullptr));
  if (!decoder) refuseStill(path, "out of memory");
  JxlDecoder* d = decoder.get();
  // As stored: the orientation field is not applied, as no still's is.
  if (JxlDecoderSubscribeEvents(d, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS ||
      JxlDecoderSetKeepOrientation(d, JXL_TRUE) != JXL_DEC_SUCCESS ||
      JxlDecoderSetUnpremultiplyAlpha(d, JXL_TRUE) != JXL_DEC_SUCCESS ||
      (sharedRunner() && JxlDecoderSetParallelRunner(d, JxlResizableParallelRunner, sharedRunner()) != JXL_DEC_SUCCESS) ||
      JxlDecoderSetInput(d, bytes.data(), bytes.size()) != JXL_DEC_SUCCESS)
    refuseStill(path, "libjxl cannot be set up");
  JxlDecoderCloseInput(d);
  return decoder;
}

Picture decodeJxl(StillFile& file) {
  const std::string& path = file.path();
  // libjxl prints what it finds wrong in a file; the decoder (and with it
  // every task on the runner's threads) is done before this goes.
  const MutedStderr muted;
  JxlDecoderPtr decoder = openDecoder(path, file.bytes());
  JxlDecoder* d = decoder.get();
  JxlBasicInfo info{};
  Layout layout;
  ColorSpace space;
  av::FramePtr frame;
  for (;;) {
    switch (JxlDecoderProcessInput(d)) {
    case JXL_DEC_BASIC_INFO:
      if (JxlDecoderGetBasicInfo(d, &info) != JXL_DEC_SUCCESS) refuseStill(path, "the JPEG XL header is damaged");
      checkStillSize(path, info.xsize, info.ysize);
      layout = layoutFor(info);
      if (void* runner = sharedRunner()) JxlResizableParallelRunnerSetThreads(runner, threadsFor(info));
      break;
    case JXL_DEC_COLOR_ENCODING:
      chooseDecodedSpace(d, info);
      space = decodedSpace(d);
      break;
    case JXL_DEC_NEED_IMAGE_OUT_BUFFER:
      frame = stillFrame(path, static_cast<int>(info.xsize), static_cast<int>(info.ysize), layout.pixels);
      setOutput(path, d, layout, *frame);
      break;
    case JXL_DEC_FULL_IMAGE: {
      // The first frame, blended onto the canvas as shown, is the picture.
      if (!frame) refuseStill(path, "the file holds no picture");
      const AlphaMode alpha = info.alpha_bits > 0 ? AlphaMode::straight : AlphaMode::opaque;
      return readerPicture(std::move(frame), std::move(space), alpha);
    }
    case JXL_DEC_NEED_MORE_INPUT: refuseStill(path, "the JPEG XL file is cut short");
    case JXL_DEC_SUCCESS: refuseStill(path, "the file holds no picture");
    case JXL_DEC_ERROR: refuseStill(path, "the JPEG XL data is damaged or not supported");
    default: refuseStill(path, "libjxl asks for what the reader does not give"); // nothing else is subscribed to
    }
  }
}

bool claimsJxl(StillFile& file) {
  const std::span<const std::uint8_t> head = file.head();
  const JxlSignature signature = JxlSignatureCheck(head.data(), head.size());
  return signature == JXL_SIG_CODESTREAM || signature == JXL_SIG_CONTAINER;
}

} // namespace

const StillReader kJxlStills = {"JPEG XL", claimsJxl, decodeJxl};
