/*
 * Gives the category its one definition; by default warnings and worse pass.
 */
#include "rbllogging.h"

Q_LOGGING_CATEGORY(lcRbl, "vellory.rbl", QtWarningMsg)
