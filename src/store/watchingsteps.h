#pragma once

// The steps of starting and stopping the watch that belong to the desktop side (the mail
// client's window, the hook library, the main window's timer 1). The folder watcher calls
// them at their places in its order; the headless modes pass the no-op default, so the core
// knows no window.
class WatchingSteps {
public:
    virtual ~WatchingSteps() = default;
    virtual void LoadHook() {}           // first step of StartWatching
    virtual void RestartMailClient() {}  // after the folders and the Spam folder are set up
    virtual void StartTimer() {}         // last step of StartWatching
    virtual void StopTimer() {}          // first step of StopWatching
    virtual void UnloadHook() {}         // last step of StopWatching (only when it had set up)
};
