#pragma once

// The resolver library's process-wide initialisation, held for the life of the program: made
// once at start before any RBLChecker exists, released at exit after the last one is gone.
class ResolverLibrary {
public:
    ResolverLibrary();
    ~ResolverLibrary();
    ResolverLibrary(const ResolverLibrary&) = delete;
    ResolverLibrary& operator=(const ResolverLibrary&) = delete;

    // False when the library could not be initialised; no lookup can be made then.
    bool ok() const { return m_ok; }

private:
    bool m_ok;
};
