#pragma once

#include <QString>

// Opening a web address in the user's browser: the application that GIO names as the
// default for https links (else for HTML files), following the XDG rules for mimeapps.list
// ([Default Applications], then [Added Associations], desktop-specific lists first, desktop
// ids in sub-folders of applications/), is started with the address as its own argument,
// without a shell.

// The desktop id of the browser that would be started; empty when none is installed.
QString FindBrowserId();

struct OpenUrlResult {
    enum Kind { Opened, NoAssociation, StartFailed };
    Kind kind = NoAssociation;
    int error = 0; // errno, for StartFailed

    bool Succeeded() const { return kind == Opened; }
};

OpenUrlResult OpenUrlInBrowser(const QString& url);

// The text of the message box for a failed open: "Unable to open hyperlink:" and why.
QString OpenErrorText(const OpenUrlResult& result);
