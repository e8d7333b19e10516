#include "updater.h"

void LaunchUpdater() {}
