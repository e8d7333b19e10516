#pragma once

// `vellory --test-connection`: logs in to the [IMAP] account and lists its folders, saying
// what failed. stdout: "Logged in to HOST:PORT as USER (SECURITY).", one line per folder (its
// name, then its attributes) and "Spam goes to: NAME" (spamfolder.h; "(to be created)" after
// it when the server has no such folder); exit 0. On failure stderr "vellory: IMAP: <reason>", exit 1;
// with settings that cannot be used, exit 2. Nothing is written anywhere.
int RunTestConnection(int argc, char** argv);
