#pragma once

// `vellory --scan` with [Store] Backend=imap: logs in to the [IMAP] account and screens each
// folder of [IMAP] Folders once (imapscreener.h), from where the last pass left it. Prints
// the same summary as the scan of a Maildir; returns 0 when nothing failed or waits, else 1;
// 2 when the settings cannot be used, the state file cannot be read, another process screens
// the account (its state file's lock), or the server cannot be reached or logged in to ("vellory: IMAP: <reason>" on stderr).
int RunImapScan(int& argc, char** argv);
