#include "platform/stills/vector/pdf_still.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/error.h"
#include "platform/stills/vector/cairo_canvas.h"
#include "platform/stills/vector/poppler_library.h"
#include "platform/stills/vector/quiet_glib.h"

namespace {

struct GlibDeleter {
  void operator()(GError* error) const { g_error_free(error); }
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
  void operator()(PopplerDocument* document) const { g_object_unref(document); }
  void operator()(PopplerPage* page) const { g_object_unref(page); }
};
template <typename T>
using GlibPtr = std::unique_ptr<T, GlibDeleter>;

bool claimsPdf(StillFile& file) {
  const std::span<const std::uint8_t> head = file.head();
  const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  const auto at = text.find("%PDF-");
  if (at == std::string_view::npos) return false;
  // Readers accept the header a little after the start, behind a few lines
  // of text (a mail header, say), as some real files need; behind binary
  // bytes it is another format's content (a picture's comment, say).
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), [](char c) {
    return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\r' || c == '\n';
  });
}

std::string openingFailure(const PopplerGlib& poppler, const GError* error) {
  if (!error) return "Poppler cannot open the document";
  if (error->domain == poppler.errorQuark() && error->code == POPPLER_ERROR_ENCRYPTED)
    return "the document is protected by a password";
  return error->message;
}

GlibPtr<PopplerDocument> openDocument(const std::string& path, const PopplerGlib& poppler,
                                      std::span<const std::uint8_t> bytes) {
  quietGlib();
  // The file's bytes, borrowed for as long as the document lives.
  GlibPtr<GBytes> data(g_bytes_new_static(bytes.data(), bytes.size()));
  GError* error = nullptr;
  GlibPtr<PopplerDocument> document(poppler.documentFromBytes(data.get(), nullptr, &error));
  GlibPtr<GError> owned(error);
  if (!document) refuseStill(path, openingFailure(poppler, owned.get()));
  return document;
}

// A side of the page in whole pixels: a fraction of a point still shows.
int wholePixels(double points) {
  if (!std::isfinite(points) || points <= 0 || points > kMaxPicturePixels) return 0;
  return static_cast<int>(std::ceil(points));
}

Picture decodePdf(StillFile& file) {
  const std::string& path = file.path();
  const PopplerGlib* poppler = nullptr;
  try {
    poppler = &popplerGlib();
  } catch (const PlatformError& error) {
    refuseStill(path, error.what());
  }
  GlibPtr<PopplerDocument> document = openDocument(path, *poppler, file.bytes());
  if (poppler->pageCount(document.get()) < 1) refuseStill(path, "the document has no pages");
  GlibPtr<PopplerPage> page(poppler->page(document.get(), 0));
  if (!page) refuseStill(path, "the first page cannot be read");
  double width = 0, height = 0;
  poppler->pageSize(page.get(), &width, &height);
  CairoCanvas canvas(path, wholePixels(width), wholePixels(height));
  poppler->render(page.get(), canvas.context());
  return canvas.finish();
}

} // namespace

const StillReader kPdfStills = {"PDF", claimsPdf, decodePdf};
