#pragma once

#include <QString>

#include <optional>

// Telling a Maildir++ tree from the other layouts mail tools write. In Maildir++ (Dovecot's
// and Courier's layout, mbsync's "SubFolders Maildir++") the Inbox is the root and every folder
// a ".Name" maildir inside it. mbsync's "SubFolders Verbatim" (and its "Legacy") layout keeps
// folders as maildirs without the leading dot: inside the Inbox ("Inbox/Archive/") or, with the
// Inbox as "INBOX" beside them, next to it ("Mail/INBOX/", "Mail/Sent/"). A ".Spam" made in
// such a tree is a folder the other tool does not know, and spam put there vanishes from its
// view; such a tree gets no folder of Vellory's.

// A maildir folder of the tree rooted at `root` whose name lacks the leading dot, proving the
// tree is not Maildir++: a sub-directory of root (not cur/, new/, tmp/) that is a maildir, or,
// when root is named "INBOX" in any letter case, a maildir beside it. Its path; std::nullopt
// for a Maildir++ tree.
std::optional<QString> NonMaildirPlusPlusFolder(const QString& root);
