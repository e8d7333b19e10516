#pragma once

#include "imapsettings.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

struct mailimap;

// One folder as LIST reports it.
struct ImapFolder {
    QString name;           // decoded from the protocol's modified UTF-7
    QStringList attributes; // as the server gives them: "\\HasNoChildren", "\\Junk", ...
    QChar delimiter;        // the hierarchy delimiter; null when the server has none
};

// A folder as SELECT (or STATUS) finds it.
struct ImapFolderState {
    quint32 uidValidity = 0;
    quint32 uidNext = 0;
    quint32 exists = 0;           // SELECT only
    bool keywordsAllowed = false; // SELECT only: PERMANENTFLAGS holds \* (new keywords may be stored)
    bool readOnly = false;        // SELECT only: nothing in the folder can be changed
};

// One message of the selected folder, as FETCH gives it.
struct ImapMessageHeader {
    quint32 uid = 0;
    QStringList flags;  // "\Seen", "$Junk", ... (never "\Recent")
    QByteArray header;  // the header block as the server holds it, up to and with the blank line
};

// One IMAP connection to the account of an ImapSettings, through libetpan. Every call blocks
// (each network step gives up after 30 s), so it belongs on a worker thread (imapconnection.h).
// Calls return an empty string on success, else what failed, in words that name the server.
//
// Nothing of the account's credentials is sent before Connect has checked the server's
// certificate (certificatecheck.h): with Security tls the TLS handshake comes first, with
// starttls the server's greeting and the STARTTLS exchange, and only then the check.
class ImapSession {
public:
    explicit ImapSession(ImapSettings settings);
    // Disconnects, and frees what the certificate check left on this thread
    // (ReleaseCertificateCheckThreadState): a session ends on the thread it ran on.
    ~ImapSession();
    ImapSession(const ImapSession&) = delete;
    ImapSession& operator=(const ImapSession&) = delete;

    // Connects, secures the connection and checks the certificate.
    QString Connect();
    // LOGIN (Auth plain) or AUTHENTICATE XOAUTH2 with the secret.
    QString Login(const QByteArray& secret);
    QString ListFolders(QList<ImapFolder>* folders);
    // Whether the server announced the capability (after the login: as it announced it then).
    bool HasCapability(const char* name) const;

    // The calls below need a login. Folder names are plain text (encoded here).
    // With `examine`, EXAMINE: the folder opens read-only and nothing in it changes, not even
    // \Recent.
    QString Select(const QString& folder, ImapFolderState* state, bool examine = false);
    // STATUS (UIDNEXT UIDVALIDITY) of a folder that need not be selected.
    QString Status(const QString& folder, ImapFolderState* state);
    QString Create(const QString& folder);
    // The messages of the selected folder from UID `firstUid` on (up to `lastUid`, when not 0),
    // in UID order: UID FETCH with BODY.PEEK[HEADER], so \Seen is never set by it.
    QString FetchHeaders(quint32 firstUid, QList<ImapMessageHeader>* messages, quint32 lastUid = 0);
    // UID STORE +FLAGS.SILENT: system flags ("\Deleted") and keywords ("$Junk"), on the
    // messages of `uids` in one command.
    QString AddFlags(const QList<quint32>& uids, const QStringList& flags);
    QString AddFlags(quint32 uid, const QStringList& flags) { return AddFlags(QList<quint32>{uid}, flags); }
    // Moves the messages of `uids` of the selected folder into `folder`, their flags kept, in
    // one command: UID MOVE where the server has MOVE; else UID COPY, \Deleted and, with
    // UIDPLUS, UID EXPUNGE of those UIDs; without UIDPLUS the originals stay, flagged \Deleted
    // (a plain EXPUNGE would also remove every other message the user has marked \Deleted).
    // `removed` tells whether the originals are gone. A UID no longer there moves nothing.
    // Not in a folder open read-only (ImapFolderState::readOnly): Dovecot then answers a MOVE
    // with OK and only copies.
    QString Move(const QList<quint32>& uids, const QString& folder, bool* removed);
    QString Move(quint32 uid, const QString& folder, bool* removed) { return Move(QList<quint32>{uid}, folder, removed); }
    // NOOP: whether the server still answers (and a chance for it to report changes).
    QString Noop();
    enum class IdleEnd { Changed, TimedOut, Interrupted };
    // IDLE on the selected folder until the server reports a change (a message arrived, one
    // was expunged, flags changed), `seconds` pass, or InterruptIdle is called; then DONE.
    // What changed is for the caller to ask (STATUS, FETCH).
    QString Idle(int seconds, IdleEnd* end);
    // Ends an Idle in progress at once, or the next one; the one call that may come from
    // another thread, while the session lives and is connected.
    void InterruptIdle();

    // LOGOUT when logged in, then closes; safe at any point.
    void Disconnect();

    // How the connection is secured, for messages: "TLS, certificate verified",
    // "TLS, certificate pinned" or "unencrypted"; empty before Connect succeeded.
    QString Security() const { return m_security; }

private:
    QString Fail(const QString& step, int code);

    ImapSettings m_settings;
    mailimap* m_imap = nullptr;
    bool m_loggedIn = false;
    bool m_idleSetUp = false; // the stream's interrupt pipe exists
    QString m_security;
};

// The folder name of the protocol (RFC 3501 modified UTF-7, decoded by iconv's UTF-7-IMAP) as
// text, and back. A name that is not valid modified UTF-7 is taken as UTF-8, as some servers
// send it.
QString DecodeFolderName(const QByteArray& wire);
QByteArray EncodeFolderName(const QString& name);
