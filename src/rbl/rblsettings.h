#pragma once

// The [RBL] keys the blacklist check reads beside those every part shares (settingskeys.h).

namespace Settings {

// The most DNS questions the check keeps on the wire at once, over all messages in flight;
// further questions wait their turn. Within it the number follows the resolver's pace
// (QueryWindow). Values below 1 take the default.
inline constexpr char kMaxQueries[] = "MaxQueries";
inline constexpr int kDefaultMaxQueries = 1000;

// The zones that IPv6 relays are looked up in, a ";"-list like "ServerList"; empty (the
// default) looks up no IPv6 relay and leaves them out of the log, as many zones list none.
inline constexpr char kServerList6[] = "ServerList6";

// The waits, in minutes, before a message whose zones gave no answer (or whose screening
// failed) is screened again, one entry per try; a ";"-list.
inline constexpr char kRetryMinutes[] = "RetryMinutes";
inline constexpr char kDefaultRetryMinutes[] = "1;5;15;";

} // namespace Settings
