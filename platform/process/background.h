#pragma once
// Work that goes on after the request that started it has returned: a movie
// writer finishing a file after its request stopped waiting, or an export
// that outlived its wait. Such work holds a token for as long as it runs, so
// that the process knows not to run its exit-time destructors under its feet.

class BackgroundWork {
public:
  BackgroundWork();
  ~BackgroundWork();
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;
};

// Whether any such work is still running.
bool backgroundWorkRunning();
