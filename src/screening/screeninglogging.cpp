/*
 * Defines the screening's logging category; its QtWarningMsg threshold keeps info messages off by
 * default.
 */
#include "screeninglogging.h"

Q_LOGGING_CATEGORY(lcScreening, "vellory.screening", QtWarningMsg)
