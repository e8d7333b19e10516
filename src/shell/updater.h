#pragma once

// Once per run (the first tick of timer 1): hands the updater beside the executable what it
// needs to look for a newer version.
void LaunchUpdater();
