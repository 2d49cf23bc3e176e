#pragma once
#include "channel/reply.h"
#include "channel/request.h"

// Encodes a new movie from rendered frames or from a source movie, as the
// "encode" request describes.
Reply writeVideo(const Request& request);
