// Tests that call the platform layer directly run in this process: the media
// libraries' own logging is switched off for them as it is in the helper.

#include <gtest/gtest.h>

#include "platform/process/logging.h"

namespace {

class QuietMedia : public ::testing::Environment {
public:
  void SetUp() override { silenceMediaLibraries(); }
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new QuietMedia);

} // namespace
