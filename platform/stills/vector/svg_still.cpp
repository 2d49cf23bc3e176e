#include "platform/stills/vector/svg_still.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <librsvg/rsvg.h>

#include "platform/error.h"
#include "platform/stills/vector/cairo_canvas.h"
#include "platform/stills/vector/quiet_glib.h"
#include "platform/stills/vector/svg_signature.h"

namespace {

// What a document may hold before its root element that the head (the
// first 256 bytes) did not show in full: a long licence comment or
// document type, looked through up to here.
constexpr std::size_t kMaxProlog = 64 * 1024;
// Lengths are read at the web's 96 pixels to the inch.
constexpr double kDpi = 96;
// librsvg's font size when nothing sets one, for em and ex lengths.
constexpr double kDefaultFontSize = 12;

struct GlibDeleter {
  void operator()(GError* error) const { g_error_free(error); }
  void operator()(RsvgHandle* handle) const { g_object_unref(handle); }
  void operator()(GInputStream* stream) const { g_object_unref(stream); }
};
template <typename T>
using GlibPtr = std::unique_ptr<T, GlibDeleter>;

bool claimsSvg(StillFile& file) {
  const std::span<const std::uint8_t> head = file.head();
  if (head.size() >= 2 && head[0] == 0x1F && head[1] == 0x8B)
    return svgProlog(gunzipStart(file.bytes(), kMaxProlog)) == SvgProlog::svg;
  const auto text = [](std::span<const std::uint8_t> bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  const SvgProlog prolog = svgProlog(text(head));
  if (prolog != SvgProlog::undecided || file.size() <= static_cast<std::int64_t>(head.size())) return prolog == SvgProlog::svg;
  // The head is all XML prolog: an XML document, so looking further is cheap.
  const std::span<const std::uint8_t> bytes = file.bytes();
  return svgProlog(text(bytes.first(std::min(bytes.size(), kMaxProlog)))) == SvgProlog::svg;
}

// A length in pixels; nothing for a relative one (a percentage).
std::optional<double> lengthInPixels(const RsvgLength& length) {
  switch (length.unit) {
  case RSVG_UNIT_PX: return length.length;
  case RSVG_UNIT_IN: return length.length * kDpi;
  case RSVG_UNIT_CM: return length.length * kDpi / 2.54;
  case RSVG_UNIT_MM: return length.length * kDpi / 25.4;
  case RSVG_UNIT_PT: return length.length * kDpi / 72;
  case RSVG_UNIT_PC: return length.length * kDpi / 6;
  case RSVG_UNIT_EM: return length.length * kDefaultFontSize;
  case RSVG_UNIT_EX: return length.length * kDefaultFontSize / 2;
  default: return std::nullopt;
  }
}

struct Size {
  double width = 0, height = 0;
};

// The drawing's own size: its width and height; where either is relative
// (or absent, which is 100%), the viewBox gives the proportions, and its
// own size where both are; without a viewBox, the extent of what it draws.
Size drawingSize(const std::string& path, RsvgHandle* handle) {
  Size size;
  if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &size.width, &size.height)) return size;
  gboolean hasWidth = FALSE, hasHeight = FALSE, hasViewBox = FALSE;
  RsvgLength width{}, height{};
  RsvgRectangle viewBox{};
  rsvg_handle_get_intrinsic_dimensions(handle, &hasWidth, &width, &hasHeight, &height, &hasViewBox, &viewBox);
  if (hasViewBox) {
    if (!(viewBox.width > 0 && viewBox.height > 0)) return {};
    const std::optional<double> w = lengthInPixels(width), h = lengthInPixels(height);
    if (w) return {*w, *w * viewBox.height / viewBox.width};
    if (h) return {*h * viewBox.width / viewBox.height, *h};
    return {viewBox.width, viewBox.height};
  }
  const RsvgRectangle unit{0, 0, 1, 1};
  RsvgRectangle ink{}, logical{};
  GError* error = nullptr;
  if (!rsvg_handle_get_geometry_for_layer(handle, nullptr, &unit, &ink, &logical, &error)) {
    GlibPtr<GError> owned(error);
    refuseStill(path, owned ? owned->message : "librsvg cannot measure the drawing");
  }
  return {ink.x + ink.width, ink.y + ink.height};
}

// A side in whole pixels: a fraction of a pixel still shows.
int wholePixels(double side) {
  if (!std::isfinite(side) || side <= 0 || side > kMaxPicturePixels) return 0;
  return static_cast<int>(std::ceil(side));
}

GlibPtr<RsvgHandle> loadDrawing(const std::string& path, std::span<const std::uint8_t> bytes) {
  quietGlib();
  GlibPtr<GInputStream> stream(g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
  GError* error = nullptr;
  // No base file: references to other files or URLs have nothing to
  // resolve against and are refused. Without the unlimited flag, librsvg
  // keeps its bounds on the document's size and nesting.
  GlibPtr<RsvgHandle> handle(
      rsvg_handle_new_from_stream_sync(stream.get(), nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &error));
  GlibPtr<GError> owned(error);
  if (!handle) refuseStill(path, owned ? owned->message : "librsvg cannot read the document");
  rsvg_handle_set_dpi(handle.get(), kDpi);
  return handle;
}

Picture decodeSvg(StillFile& file) {
  const std::string& path = file.path();
  GlibPtr<RsvgHandle> handle = loadDrawing(path, file.bytes());
  const Size size = drawingSize(path, handle.get());
  CairoCanvas canvas(path, wholePixels(size.width), wholePixels(size.height));
  const RsvgRectangle viewport{0, 0, size.width, size.height};
  GError* error = nullptr;
  if (!rsvg_handle_render_document(handle.get(), canvas.context(), &viewport, &error)) {
    GlibPtr<GError> owned(error);
    refuseStill(path, owned ? owned->message : "librsvg cannot draw the document");
  }
  return canvas.finish();
}

} // namespace

const StillReader kSvgStills = {"SVG", claimsSvg, decodeSvg};
