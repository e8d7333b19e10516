#pragma once

#include <QString>

// Which store is screened: the [Store] "Backend" key. Read before any mode starts, since the
// IMAP store's modes come from a module of their own.

namespace Settings {

inline constexpr char kBackend[] = "Backend"; // [Store]: "maildir" (default) or "imap"

} // namespace Settings

enum class StoreBackend { Maildir, Imap };

// "imap" in any letter case is the server; anything else, and no key at all, keeps the
// Maildir, so every settings file written before the key existed still works.
StoreBackend ParseStoreBackend(const QString& text);
StoreBackend ReadStoreBackend();
