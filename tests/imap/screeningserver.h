#pragma once

// The fixture of the tests that screen an IMAP account: the server of imapserver.h presenting
// its good certificate, [Store] Backend=imap, and a real dnsmasq serving a blacklist zone that
// lists one relay address.

#include "imap/imapscreener.h"
#include "imap/imapsession.h"
#include "imapserver.h"
#include "settings/settingskeys.h"
#include "support/dnsmasq.h"

inline constexpr char kZone[] = "bl.test";

// A message relayed by `relay`: 203.0.113.7 is listed in the zone, any other address is not.
inline QByteArray Message(const QByteArray& id, const QByteArray& relay)
{
    return "Received: from relay.example.net (relay.example.net [" + relay + "])\r\n"
           "\tby mx.example.org with ESMTP id 4F1A2B; Fri, 18 Dec 2026 09:04:37 +0000\r\n"
           "From: sender@example.net\r\n"
           "Subject: Message " + id + "\r\n"
           "Message-ID: <" + id + "@imap.test>\r\n"
           "\r\n"
           "Body of " + id + "\r\n";
}
inline const QByteArray kListed = "203.0.113.7";
inline const QByteArray kClean = "203.0.113.8";

inline void SetIn(const char* section, const char* key, const QString& value)
{
    ASSERT_TRUE(WriteSettingText(QString::fromLatin1(section), QString::fromLatin1(key), value));
}

inline const ImapMessageHeader* Find(const QList<ImapMessageHeader>& messages, const QByteArray& id)
{
    for (const ImapMessageHeader& m : messages) {
        if (m.header.contains("Message-ID: <" + id + "@imap.test>"))
            return &m;
    }
    return nullptr;
}

inline bool Keyworded(const ImapMessageHeader* m) { return m && m->flags.contains(S(kScreenedKeyword)); }

class ScreeningServer : public ImapServer {
protected:
    void SetUp() override
    {
        ImapServer::SetUp();
        // The zone answers its test point (RFC 5782) with an address and a text, or it would be
        // taken for a broken one.
        dns.Zone(S(kZone))
            .A(S("7.113.0.203.%1").arg(S(kZone)), S("127.0.0.2"))
            .A(S("2.0.0.127.%1").arg(S(kZone)), S("127.0.0.2"))
            .Option(S("--txt-record=7.113.0.203.%1,Listed for testing").arg(S(kZone)))
            .Option(S("--txt-record=2.0.0.127.%1,test point").arg(S(kZone)));
        ASSERT_TRUE(dns.Start());
        // The server tells an idle client of new mail when inotify reports it; where the
        // machine's inotify instances run out (many servers at once), only at this interval,
        // 30 s by default.
        StartServer(good, S("mailbox_idle_check_interval = 1 secs"));
        SetIn(Settings::kStore, Settings::kBackend, S("imap"));
        SetIn(Settings::kRBL, Settings::kServerList, S("%1;").arg(S(kZone)));
        SetIn(Settings::kRBL, Settings::kDnsServers, dns.ServerSetting());
    }

    // The messages of `folder` as the server holds them now, with their flags.
    QList<ImapMessageHeader> Messages(const QString& folder, ImapFolderState* state = nullptr)
    {
        const ImapSettingsResult account = ReadImapSettings();
        EXPECT_EQ(account.error, QString());
        ImapSession session(account.settings);
        EXPECT_EQ(session.Connect(), QString());
        EXPECT_EQ(session.Login(kPassword), QString());
        ImapFolderState selected;
        EXPECT_EQ(session.Select(folder, &selected), QString());
        if (state)
            *state = selected;
        QList<ImapMessageHeader> messages;
        EXPECT_EQ(session.FetchHeaders(1, &messages), QString());
        return messages;
    }

    vtest::Dnsmasq dns;
};
