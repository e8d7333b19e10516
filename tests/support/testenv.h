#pragma once

#include <QString>

namespace vtest {

// The temporary folder this test process runs in. HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR,
// XDG_DATA_HOME, XDG_CACHE_HOME, MAILDIR and the working directory all point inside it.
QString TestRoot();

// Called once by the test main before anything else: makes the folder and points the
// environment at it.
void IsolateEnvironment();
void RemoveTestRoot();

// Writes a file (creating its folders); returns false on failure.
bool WriteFile(const QString& path, const QByteArray& bytes);
QByteArray ReadFile(const QString& path);

// The unprivileged account that permission tests run their subject as, and a helper that
// hands it a path (and every folder above it inside the test root) so it can get there.
QString UnprivilegedUser();
bool GiveToUnprivilegedUser(const QString& path);

} // namespace vtest
