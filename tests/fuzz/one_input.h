#pragma once
// What every target that reads from memory does around its own reading: the
// process set up as the helper's, and each input read with its failures
// taken as answers.

#include "platform/process/process.h"

// The helper's process settings, with decoders on one thread: an input's few
// frames gain nothing from more, and each thread costs the sanitizers dearly.
inline void prepareFuzzProcess() {
  prepareProcess();
  decodeOnOneThread();
}

// Runs read on one input. A failure reported as an exception is the program
// doing its job (the helper answers it with an error reply); only crashes,
// hangs, leaks and runaway memory are findings. Memory kept for the next
// input (decoder picture blocks) then goes back, so that each input frees
// what it allocated and libFuzzer's leak check need not run it again.
template <typename Read>
void readOneInput(const Read& read) {
  try {
    read();
  } catch (...) {
  }
  giveMemoryBack();
}
