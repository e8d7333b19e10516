#pragma once

#include "store/istore.h"

#include <QString>
#include <QStringList>

#include <optional>

// The value-level rules of screening one message, free of the store, the settings file and DNS.

// Longest mark value in bytes (UTF-8).
inline constexpr int kMarkValueLimit = 511;

// The popup text: every "%Subject%" replaced by the subject, then every "%MailFrom%" by the
// sender, then every "%Charset%" by the charset, each pass over the whole text of the one
// before (so a subject holding "%MailFrom%" gets the sender too). Case-sensitive.
QString FillNotificationText(const QString& templ, const QString& subject, const QString& sender,
                             const QString& charset);

// Whether the charset equals one of the blocked entries, letter case ignored, whole text.
// An empty charset matches nothing; entries are compared as stored (a blank is part of one).
bool CharsetBlocked(const QString& charset, const QStringList& blocked);

// The value to write as the mark header: every control character (which a DNS TXT answer or
// a bracketed address could carry, and which would start a new header line) made a blank,
// then cut to kMarkValueLimit bytes of UTF-8 without splitting a character.
QString MarkHeaderValue(const QString& resultText);

// Whether a message found by a scan (or the catch-up at the start of watching) is to be
// screened. `mark` is its mark header's value, none when it has none. A marked message is
// left alone, except that an empty mark (written while the RBL check was off) is screened
// again while the check is on: with the check off it would only gain another empty mark.
bool ScanTakes(const std::optional<QString>& mark, bool rblEnabled);
