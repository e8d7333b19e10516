#include "storelogging.h"

Q_LOGGING_CATEGORY(lcStore, "vellory.store", QtWarningMsg)
