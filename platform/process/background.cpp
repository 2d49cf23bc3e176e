/*
 * Counts live tokens in one process-wide atomic, so threads need no lock.
 */
#include "platform/process/background.h"

#include <atomic>

namespace {

std::atomic<int> running{0};

} // namespace

BackgroundWork::BackgroundWork() { ++running; }
BackgroundWork::~BackgroundWork() { --running; }

bool backgroundWorkRunning() { return running.load() > 0; }
