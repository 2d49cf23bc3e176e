#pragma once
// Poppler's GLib interface, loaded when the first PDF is read rather than
// when the helper starts: the library and the ones it brings (NSS among
// them) cost every start several milliseconds of loading, and most
// sessions read no PDF. Only platform/ sources include this.

#include <poppler.h>

// The functions the PDF reader calls, typed as the header declares them.
struct PopplerGlib {
  decltype(&poppler_document_new_from_bytes) documentFromBytes;
  decltype(&poppler_document_get_n_pages) pageCount;
  decltype(&poppler_document_get_page) page;
  decltype(&poppler_page_get_size) pageSize;
  decltype(&poppler_page_render) render;
  decltype(&poppler_error_quark) errorQuark;
};

// The library, loaded once per process on the first call. Throws
// PlatformError when it cannot be loaded.
const PopplerGlib& popplerGlib();
