#pragma once

#include <QString>
#include <QStringList>

// What the one executable is asked to do. Only the double-dash options are this layer's:
// everything else (the tray program's "-mini" and "-uninstall", Qt's own "-platform" and
// "-display") is left to the tray program.
struct CommandLine {
    enum class Mode {
        Tray,      // no double-dash option
        Headless,  // --headless
        Scan,      // --scan [--all]
        Check,     // --check FILE (with an IMAP account: --check UID)
        TestConnection, // --test-connection: log in to the IMAP account and list its folders
        Help,      // --help: usage on stdout
        Version,   // --version
        Usage,     // anything else beginning with "--", or a wrong combination: `problem`
    };
    Mode mode = Mode::Tray;
    bool all = false;   // --scan --all
    QString file;       // --check FILE
    QString config;     // --config FILE, with any mode: the settings file to use instead of the default
    QString problem;    // for Usage: what is wrong, in a few words naming the option
};

// `args` without the program name.
CommandLine ParseCommandLine(const QStringList& args);
