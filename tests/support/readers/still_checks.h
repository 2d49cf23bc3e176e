#pragma once
// What the still tests ask of the helper and of the still readers: a
// picture requested through "image", its difference from a reference, and
// what a reader says of a file it refuses.

#include <string>

#include "support/helper_process.h"
#include "support/media_oracle.h"

// The helper's reply to an "image" request for path.
HelperReply imageReply(HelperProcess& helper, const std::string& path);

// Whether reply is a picture of width × height pixels, with its bytes.
bool isPictureOf(const HelperReply& reply, int width, int height);

// How far the reply's pixels lie from expected, RGBA of the same size (a
// failed expectation when the sizes differ: only the common bytes count).
PictureDifference differenceFrom(const HelperReply& reply, const std::string& expected);

// The text decodeStill fails with on the file at path, or on bytes named
// name; "decoded" when it decodes.
std::string stillFailure(const std::string& path);
std::string stillFailure(const std::string& name, const std::string& bytes);

// Expects the file at path refused both ways: "image" answers the failed
// still's reply, and decodeStill's text is "Cannot decode <path>: " and a
// reason, which is returned (empty when the file decoded).
std::string expectRefusedStill(HelperProcess& helper, const std::string& path);
