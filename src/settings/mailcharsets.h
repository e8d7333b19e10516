#pragma once

#include <QList>
#include <QString>

// The mail and news character sets the Message page offers for blocking, in the order it
// lists them. Several code pages share one MIME name; each keeps its own entry.
struct MailCharset {
    QString name;        // the body character set's MIME name, as "LangBlocked" stores it
    QString description; // the language or script, for the list's second column
    bool operator==(const MailCharset&) const = default;
};

// The table's text: one code page a line, "<code page>\t<name>\t<description>"; lines that are
// empty, begin with "#" or lack a field are left out.
QList<MailCharset> ParseMailCharsets(const QString& table);

// The table shipped with the program (res/mail-charsets.tsv, built in); empty if unreadable.
QList<MailCharset> LoadMailCharsets();
