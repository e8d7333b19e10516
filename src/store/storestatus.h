#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The result of a store operation that can fail: done, or the errno of the call that failed and
// the path it was made on, so that the caller can log the reason. Converts to true when done.
class StoreStatus {
public:
    StoreStatus() = default; // done

    static StoreStatus Failure(int error, QByteArray path) { return StoreStatus(error, std::move(path)); }
    // The failure the last system call left in errno.
    static StoreStatus FromErrno(const QByteArray& path);

    bool Ok() const { return m_error == 0; }
    explicit operator bool() const { return Ok(); }
    int Error() const { return m_error; }
    const QByteArray& Path() const { return m_path; }
    // "<path>: <strerror text>"; empty when done.
    QString Text() const;

    bool operator==(const StoreStatus&) const = default;

private:
    StoreStatus(int error, QByteArray path) : m_error(error), m_path(std::move(path)) {}

    int m_error = 0;
    QByteArray m_path;
};

// A value, or why there is none. `value` may be empty with a status that is done where "none"
// is an answer (no such message); a failure always has a status that tells it.
template <typename T>
struct StoreResult {
    std::optional<T> value;
    StoreStatus status;
};
