#pragma once

#include "store/messagelocation.h"
#include "store/storestatus.h"

#include <QByteArray>

#include <optional>

// Finding a message again while another program renames it, and naming a file so that no
// other file of the folder shares its base. Dovecot moves arriving files from new/ to cur/
// while a client has the folder open, its clients change flags by renaming, and Dovecot
// takes two files of one base in a folder for a fault ("Fixed a duplicate"). Names are looked
// up directly: a few likely names by stat, then at most one read of new/ and one of cur/, so
// a large folder is never listed and sorted for one message.

// Where the file of `base` lies in dir's new/ or cur/ now: first `hint` (where it lay last),
// new/<base> and the names it gets in cur/ with no flags or the hint's flags, then a read of
// each directory. No value, with a status that is done, when neither holds it at two such looks;
// a failure when it was not found and new/ or cur/ could not be read (a folder that cannot be
// read is never taken for one the message left).
StoreResult<MessageLocation> FindByBase(const QByteArray& dir, const QByteArray& base,
                                        const std::optional<MessageLocation>& hint = std::nullopt);

// Whether dir's new/ or cur/ holds a file of `base` other than `except`; a failure when none
// was found and new/ or cur/ could not be read.
StoreResult<bool> BaseTaken(const QByteArray& dir, const QByteArray& base,
                            const std::optional<MessageLocation>& except = std::nullopt);

// `loc.sub` with a fresh unique base that keeps the ",S=" field and the suffix of loc's name.
MessageLocation FreshLocation(const MessageLocation& loc);
// `loc` when no file of its base but `except` lies in dir's new/ or cur/, else
// FreshLocation(loc). When that cannot be told, `loc` all the same with BaseTaken's failure
// (a rename that replaces nothing is still safe there; the caller logs why the look failed).
StoreResult<MessageLocation> FreeLocation(const QByteArray& dir, const MessageLocation& loc,
                                          const std::optional<MessageLocation>& except = std::nullopt);

// The file name a message named `fileName` in sourceDir takes in targetDir: ",U=" dropped
// (the UID is the source folder's) and the keyword letters carried by name (CarryKeywords);
// a keyword that cannot be carried is dropped and logged.
QByteArray NameInOtherFolder(const QByteArray& sourceDir, const QByteArray& fileName, const QByteArray& targetDir);
