#include "autostart.h"

void UpdateRunEntry() {}
