#pragma once
// A transparent canvas for the readers that draw with cairo (SVG, PDF):
// the picture's own memory under a cairo image surface, handed on as a
// picture when drawn. Only platform/ sources include this.

#include <memory>
#include <string>

#include <cairo.h>

#include "platform/av_ptr.h"
#include "platform/stills/common/still_reader.h"

struct CairoDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
  void operator()(cairo_t* context) const { cairo_destroy(context); }
};

class CairoCanvas {
public:
  // width × height transparent pixels, checked against the picture size
  // bound before any memory is taken. Throws PlatformError "Cannot decode
  // <path>: <reason>".
  CairoCanvas(const std::string& path, int width, int height);

  cairo_t* context() const { return context_.get(); }
  // The drawing as a picture: sRGB, premultiplied alpha. Refuses when cairo
  // reports an error of the drawing. The canvas is spent.
  Picture finish();

private:
  std::string path_;
  av::FramePtr frame_;
  std::unique_ptr<cairo_surface_t, CairoDeleter> surface_;
  std::unique_ptr<cairo_t, CairoDeleter> context_;
};
