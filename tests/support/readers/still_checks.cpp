#include "support/readers/still_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>

#include "platform/error.h"
#include "platform/stills/still.h"

HelperReply imageReply(HelperProcess& helper, const std::string& path) {
  return helper.request(requestLine({{"op", "image"}, {"path", path}}));
}

bool isPictureOf(const HelperReply& reply, int width, int height) {
  return reply.header.value("ok", false) && reply.header.value("w", 0) == width && reply.header.value("h", 0) == height &&
         reply.payload.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
}

PictureDifference differenceFrom(const HelperReply& reply, const std::string& expected) {
  EXPECT_EQ(reply.payload.size(), expected.size());
  return pictureDifference(reply.payload.data(), reinterpret_cast<const std::uint8_t*>(expected.data()),
                           std::min(reply.payload.size(), expected.size()));
}

std::string stillFailure(const std::string& path) {
  try {
    decodeStill(path);
  } catch (const PlatformError& error) {
    return error.what();
  }
  return "decoded";
}

std::string stillFailure(const std::string& name, const std::string& bytes) {
  try {
    decodeStill(name, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  } catch (const PlatformError& error) {
    return error.what();
  }
  return "decoded";
}

std::string expectRefusedStill(HelperProcess& helper, const std::string& path) {
  const HelperReply reply = imageReply(helper, path);
  EXPECT_EQ(reply.header.value("ok", true), false) << reply.line;
  EXPECT_EQ(reply.header.value("error", ""), "message(\"ImageIO cannot decode this still\")") << reply.line;
  const std::string failure = stillFailure(path);
  const std::string prefix = "Cannot decode " + path + ": ";
  EXPECT_EQ(failure.rfind(prefix, 0), 0u) << failure;
  EXPECT_GT(failure.size(), prefix.size()) << failure;
  return failure.rfind(prefix, 0) == 0 ? failure.substr(prefix.size()) : "";
}
