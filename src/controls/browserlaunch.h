#pragma once

#include <QString>
#include <QStringList>

// Opening a web address in the user's browser: the desktop entry that the XDG mimeapps.list
// files name for https links (else for HTML files) is started with the address as one more
// argument, without a shell.

// The Exec value of the browser's desktop entry; empty when no installed entry is named.
// Files are asked in the XDG order: $XDG_CONFIG_HOME, $XDG_CONFIG_DIRS, then the applications
// folders of $XDG_DATA_HOME and $XDG_DATA_DIRS, each first as "<desktop>-mimeapps.list" for
// every name in $XDG_CURRENT_DESKTOP, then as "mimeapps.list". A named entry that is not
// installed (or is Hidden, or has no Exec) gives way to the next one named.
QString FindBrowserExec();

// Starts argv[0] (looked up in PATH) with argv, without waiting for it to end. Returns 0, or
// the errno of a start that failed (no such program, not executable...).
int StartDetached(const QStringList& argv);

struct OpenUrlResult {
    enum Kind { Opened, NoAssociation, StartFailed };
    Kind kind = NoAssociation;
    int error = 0; // errno, for StartFailed

    bool Succeeded() const { return kind == Opened; }
};

OpenUrlResult OpenUrlInBrowser(const QString& url);

// The text of the message box for a failed open: "Unable to open hyperlink:" and why.
QString OpenErrorText(const OpenUrlResult& result);
