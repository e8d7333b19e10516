#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>

// Readings of raw DNS answers (the wire form a server sent), as a blacklist lookup takes them.
// Every reader is safe on any bytes: a truncated or malformed answer reads as no answer.

// The first IPv4 address of an A answer in dotted form, following a CNAME chain the way a host
// lookup does; nullopt when the answer holds none.
std::optional<QString> FirstIPv4Address(const QByteArray& answer);

// A blacklist's "listed" answer: the dotted text begins with exactly "127.0.0.".
bool IsListingAddress(const QString& dotted);

// The reason text of a TXT answer: the strings of the leading TXT records of the answer
// section, joined in answer order, up to the first record that is not TXT or has no strings
// (so a leading CNAME gives the empty text). nullopt when the answer section is empty or the
// answer cannot be read.
std::optional<QString> ReadTxtReason(const QByteArray& answer);

// How long a caching resolver may keep an answer (RFC 2308): a positive answer the least TTL
// of its answer section; a name error or an empty answer the lesser of the SOA record's TTL
// and its MINIMUM field, when the authority section holds an SOA record. nullopt when the
// answer must not be kept: no answer at all, a server failure or refusal, a negative answer
// without SOA, a TTL of 0, or an answer that cannot be read.
std::optional<std::chrono::seconds> AnswerLifetime(int aresStatus, const QByteArray& answer);
