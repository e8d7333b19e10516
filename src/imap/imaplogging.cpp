/*
 * Defines the IMAP log category, quiet below warnings until logging rules say otherwise.
 */
#include "imaplogging.h"

Q_LOGGING_CATEGORY(lcImap, "vellory.imap", QtWarningMsg)
