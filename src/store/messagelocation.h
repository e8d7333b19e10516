#pragma once

#include <QByteArray>

// Where a message lies in one maildir: the names every file operation of the store shares.

// The two sub-folders that hold messages, in the order they are searched.
inline constexpr const char* kMessageSubs[] = {"new", "cur"};

struct MessageLocation {
    QByteArray sub;      // "new" or "cur"
    QByteArray fileName; // "<base>[:2,<flags>]"
    bool operator==(const MessageLocation&) const = default;
};

// dir/sub/fileName.
inline QByteArray PathOf(const QByteArray& dir, const MessageLocation& loc)
{
    return dir + '/' + loc.sub + '/' + loc.fileName;
}
