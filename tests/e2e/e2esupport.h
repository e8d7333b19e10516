#pragma once

#include "support/dnsmasq.h"

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

// What the end-to-end tests share: a real Maildir under the test root ($MAILDIR), the
// settings file of the temporary XDG_CONFIG_HOME, a dnsmasq serving one blacklist zone, and
// readers of what a run of the built vellory left behind.
namespace e2e {

// The zone every test lists from: it lists 203.0.113.7 with kReason and nothing else, and it
// has its test points, so its health probes find it healthy.
inline constexpr char kZone[] = "bl.test";
inline constexpr char kListedRelay[] = "203.0.113.7";
inline constexpr char kReason[] = "Listed for testing";

// Started, with the settings file pointing at it (then `extra`); null when it did not start.
std::unique_ptr<vtest::Dnsmasq> StartBlacklistWithSettings(const QString& extra = {});

// The Inbox ($MAILDIR) and its Spam folder.
QString Inbox();
QString SpamFolder();
void MakeMaildir(const QString& folder);

QByteArray Fixture(const QString& name); // tests/fixtures/e2e/<name>
// Writes through tmp/ and renames into `sub`, as a delivery agent does; returns the name.
QString Deliver(const QString& folder, const QString& name, const QByteArray& bytes,
                const QString& sub = QStringLiteral("new"));

// The settings file: [RBL] pointing at `dns` (when given) and zone kZone, then `extra`.
void WriteSettings(const vtest::Dnsmasq* dns, const QString& extra = {});

// The path of the message whose file name begins with `base`, in new/ or cur/ of the folder;
// empty when there is none (exactly one is expected when there is).
QString FindMessage(const QString& folder, const QString& base);
// The values of the mark headers of a message's header block, in order.
QStringList Marks(const QByteArray& message);
// The message without its mark header lines: what must equal the original's.
QByteArray WithoutMarks(const QByteArray& message);

// Every file under a folder by relative path, with its content hash and modification time.
struct FileState {
    QByteArray sha256;
    qint64 mtimeNs = 0;
    bool operator==(const FileState&) const = default;
};
QMap<QString, FileState> Snapshot(const QString& folder);

// log.txt of the working directory, each line's time stamp checked and taken off. Lines of
// the zone health ("[RBLZone] ") are left out: their place depends on when a probe answers.
QStringList LogLines();
// The same for lines printed by --check.
QStringList StripStamps(const QByteArray& text);

// `vellory --headless` running until Stop.
class Headless {
public:
    Headless();
    ~Headless();
    // `unprivileged`: as the unprivileged test user (setpriv) when the tests run as root, as
    // a peer running as that user (Dovecot) needs; the test root must be handed to it first.
    bool Start(bool unprivileged = false);
    // SIGTERM; the exit status (-1 when it did not end normally within a few seconds).
    int Stop();
    // Until the process watches at least `folders` Maildir folders (new/ and cur/ each) with
    // inotify: a message delivered from then on is told to it, whatever moves it on meanwhile.
    bool WaitUntilWatching(int folders, int timeoutMs = 10000) const;
    qint64 Pid() const;
    QByteArray Stderr();

private:
    QProcess m_process;
};

// The message whose name begins with `base`, in the Inbox or the Spam folder.
QString FindAnywhere(const QString& base);
// Polls until that message carries at least `count` marks; false on timeout.
bool WaitForMarks(const QString& base, int count, int timeoutMs);

} // namespace e2e
