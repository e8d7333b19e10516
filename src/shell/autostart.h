#pragma once

// Writes or removes the XDG autostart entry after [General] "AutoRun".
void UpdateRunEntry();
