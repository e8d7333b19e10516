// The IMAP module's entry point: its modes, by address.

#include "imap/imapcheckmode.h"
#include "imap/imapmodule.h"
#include "imap/imapscanmode.h"
#include "imap/imapwatch.h"
#include "imap/testconnectionmode.h"

extern "C" __attribute__((visibility("default"))) const ImapModes* VelloryImapModes()
{
    static const ImapModes modes{&RunImapScan, &RunImapCheck, &RunTestConnection, &WatchImapAccount};
    return &modes;
}
