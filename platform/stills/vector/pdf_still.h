#pragma once
// The first page of a PDF document through Poppler. Only platform/ sources
// include this.

#include "platform/stills/common/still_reader.h"

// Claims files with "%PDF-" in their first bytes. Draws the first page at
// 72 pixels to the inch (a point to the pixel), rotated as the page says,
// onto a transparent canvas; its links, actions and scripts do nothing.
// A document that needs a password is refused.
extern const StillReader kPdfStills;
