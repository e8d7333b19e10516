#pragma once

#include <QString>
#include <QStringList>

// What a blacklist zone's name must be to be asked at all: a DNS name of labels of 1 to 63
// letters, digits and hyphens, joined by dots, 253 characters at most, with one trailing dot
// allowed. Empty when `name` is such a name, else why it is not, in words for the user.
QString ZoneNameProblem(const QString& name);

// Why Add refuses to take `name` into the zone list `entries`, or empty when it takes it:
// an empty field; a ";" (it separates the stored entries, so one name would come back as
// several); a name that is not a DNS name (ZoneNameProblem); a name an existing entry begins
// with, in any letter case (an entry's equal or its beginning). A longer name that begins
// with an entry is taken.
QString AddZoneRefusal(const QStringList& entries, const QString& name);
