#include "platform/stills/vector/quiet_glib.h"

#include <mutex>

#include <glib.h>

namespace {

GLogWriterOutput dropStructured(GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; }
void dropMessage(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}
void dropPrinted(const gchar*) {}

} // namespace

void quietGlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    // GLib accepts one writer per process; this is the only place that sets it.
    g_log_set_writer_func(dropStructured, nullptr, nullptr);
    g_log_set_default_handler(dropMessage, nullptr);
    g_set_print_handler(dropPrinted);
    g_set_printerr_handler(dropPrinted);
  });
}
