/*
 * Checks the shape of a reply in stages: the members common to all, then those of an error or a
 * picture.
 */
#include "support/reply_checks.h"

#include <gtest/gtest.h>

void expectWellFormed(const HelperReply& reply) {
  const nlohmann::json& header = reply.header;
  // A failed ASSERT returns from this function, so later lines can rely on what it checked.
  ASSERT_TRUE(header.is_object()) << reply.line;
  ASSERT_TRUE(header.contains("ok") && header["ok"].is_boolean()) << reply.line;
  ASSERT_TRUE(header.contains("bytes") && header["bytes"].is_number_unsigned()) << reply.line;
  EXPECT_EQ(header["bytes"].get<std::uint64_t>(), reply.payload.size()) << reply.line;
  if (!header["ok"]) {
    EXPECT_EQ(header.size(), 3u) << reply.line;
    EXPECT_TRUE(header.contains("error") && header["error"].is_string() && !header["error"].get<std::string>().empty())
        << reply.line;
    EXPECT_EQ(header["bytes"], 0) << reply.line;
    return;
  }
  // Without a payload there are no dimensions to check; a 64 × 48 picture needs 12288 bytes.
  if (header["bytes"] == 0) return;
  ASSERT_TRUE(header["w"].is_number_integer() && header["h"].is_number_integer()) << reply.line;
  EXPECT_EQ(header["bytes"].get<std::uint64_t>(), header["w"].get<std::uint64_t>() * header["h"].get<std::uint64_t>() * 4)
      << reply.line;
}
