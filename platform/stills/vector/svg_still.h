#pragma once
// SVG drawings (and gzip-compressed svgz) through librsvg. Only platform/
// sources include this.

#include "platform/stills/common/still_reader.h"

// Claims documents whose root element is <svg>. Draws them at their own
// size (width and height; where those are relative, the viewBox's size in
// pixels of 1/96 inch) onto a transparent canvas. Loaded from memory with
// no base location: a drawing cannot make the helper read another file or
// reach the network (only data: URLs inside the document resolve).
extern const StillReader kSvgStills;
