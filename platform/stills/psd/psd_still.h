#pragma once
// Photoshop documents (PSD, PSB): the merged picture that the file keeps
// beside its layers, read by our own reader, which takes what every writer
// puts there (PackBits rows with no-op bytes included). Only platform/
// sources include this.

#include "platform/stills/common/still_reader.h"

extern const StillReader kPsdStills;
