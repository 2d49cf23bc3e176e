#include "platform/stills/vector/cairo_canvas.h"

#include <cstring>

#include "platform/error.h"

namespace {

// cairo's ARGB32: a native-endian 32-bit word per pixel, premultiplied.
constexpr AVPixelFormat kCairoPixels = AV_PIX_FMT_NE(ARGB, BGRA);

} // namespace

CairoCanvas::CairoCanvas(const std::string& path, int width, int height) : path_(path) {
  checkStillSize(path, width, height);
  frame_ = stillFrame(path, width, height, kCairoPixels);
  std::memset(frame_->data[0], 0, static_cast<std::size_t>(frame_->linesize[0]) * static_cast<std::size_t>(height));
  surface_.reset(cairo_image_surface_create_for_data(frame_->data[0], CAIRO_FORMAT_ARGB32, width, height,
                                                     frame_->linesize[0]));
  if (const cairo_status_t status = cairo_surface_status(surface_.get()); status != CAIRO_STATUS_SUCCESS)
    refuseStill(path, cairo_status_to_string(status));
  context_.reset(cairo_create(surface_.get()));
  if (const cairo_status_t status = cairo_status(context_.get()); status != CAIRO_STATUS_SUCCESS)
    refuseStill(path, cairo_status_to_string(status));
}

Picture CairoCanvas::finish() {
  const cairo_status_t status = cairo_status(context_.get());
  context_.reset();
  cairo_surface_flush(surface_.get());
  surface_.reset();
  if (status != CAIRO_STATUS_SUCCESS) refuseStill(path_, cairo_status_to_string(status));
  return readerPicture(std::move(frame_), ColorSpace::named(ColorSpace::Kind::srgb), AlphaMode::premultiplied);
}
