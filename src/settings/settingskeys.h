#pragma once

// Every section and key of the settings file, with the defaults that readers pass when a key
// is absent. Readers and writers name keys through these constants only.

namespace Settings {

inline constexpr char kGeneral[] = "General";
inline constexpr char kAutoRun[] = "AutoRun";     // flag, default 0
inline constexpr char kAutoHide[] = "AutoHide";   // flag, default 0

inline constexpr char kMsgNotify[] = "MsgNotify";
inline constexpr char kEnabled[] = "Enabled";     // [MsgNotify] default 1, [LangBlocked] 0, [RBL] 1
inline constexpr char kMsgFormat[] = "MsgFormat"; // text, line breaks escaped
inline constexpr char kDefaultMsgFormat[] = "New message [%Subject%] from %MailFrom%. (%Charset%)";

inline constexpr char kLangBlocked[] = "LangBlocked"; // section, and its list key

inline constexpr char kRBL[] = "RBL";
inline constexpr char kServerList[] = "ServerList";
inline constexpr char kDefaultServerList[] =
    "zen.spamhaus.org;dnsbl-2.uceprotect.net;cbl.anti-spam.org.cn;dnsbl.njabl.org;bl.spamcop.net;"
    "dul.dnsbl.sorbs.net;dnsbl-1.uceprotect.net;dnsbl.sorbs.net;dnsbl-3.uceprotect.net;";
// ";"-list of IP addresses, each optionally with ":port" (IPv6 in brackets, "[::1]:53"); an
// entry that is no IP address (a host name) is not asked. Empty = the system's resolvers.
inline constexpr char kDnsServers[] = "DnsServers";

inline constexpr char kStore[] = "Store";
inline constexpr char kMaildir[] = "Maildir"; // default $MAILDIR, else ~/Maildir

inline constexpr char kMailClient[] = "MailClient";
inline constexpr char kWindowClass[] = "WindowClass"; // WM_CLASS of the client's main window
inline constexpr char kProgram[] = "Program";         // command line, split like a desktop Exec

inline constexpr int kDefaultMsgNotifyEnabled = 1;
inline constexpr int kDefaultLangBlockedEnabled = 0;
inline constexpr int kDefaultRBLEnabled = 1;

} // namespace Settings
