#pragma once
// The polling waits of an encode: 30 seconds without progress is a stall.

#include <chrono>
#include <thread>

namespace encode_waits {

using Clock = std::chrono::steady_clock;
inline constexpr auto kStallLimit = std::chrono::seconds(30);
inline constexpr auto kPollInterval = std::chrono::milliseconds(1);

inline bool hasStalled(Clock::time_point since) { return Clock::now() - since >= kStallLimit; }
inline void pause() { std::this_thread::sleep_for(kPollInterval); }

} // namespace encode_waits
