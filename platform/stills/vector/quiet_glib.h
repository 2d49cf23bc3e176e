#pragma once
// GLib's logging, silenced for the libraries that report through it
// (librsvg, Poppler's GLib interface, GIO): the helper writes nothing to
// standard error, and nothing but replies to standard output. Only
// platform/ sources include this.

// Sets GLib's log writer, default log handler and print handlers to ones
// that drop every message. Done once per process, by the first caller; a
// reader calls it before it first uses such a library.
void quietGlib();
