#include "platform/stills/vector/poppler_library.h"

#include <dlfcn.h>

#include <string>

#include "platform/error.h"

namespace {

// The shared object the build was made against (set by CMakeLists.txt).
constexpr const char* kLibrary = QNM_POPPLER_GLIB_LIBRARY;

template <typename Function>
void bind(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  if (!function) throw PlatformError(std::string("Poppler lacks ") + name);
}

PopplerGlib load() {
  // Kept for the rest of the process: nothing of it is ever unloaded.
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) throw PlatformError(std::string("Cannot load ") + kLibrary);
  PopplerGlib functions{};
  bind(library, "poppler_document_new_from_bytes", functions.documentFromBytes);
  bind(library, "poppler_document_get_n_pages", functions.pageCount);
  bind(library, "poppler_document_get_page", functions.page);
  bind(library, "poppler_page_get_size", functions.pageSize);
  bind(library, "poppler_page_render", functions.render);
  bind(library, "poppler_error_quark", functions.errorQuark);
  return functions;
}

} // namespace

const PopplerGlib& popplerGlib() {
  // A failed load is tried again by the next PDF (the exception leaves the
  // static unset).
  static const PopplerGlib functions = load();
  return functions;
}
