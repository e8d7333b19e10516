#pragma once

#include <cerrno>
#include <dirent.h>
#include <unistd.h>

#include <utility>

// Owners of what the system hands out to be closed again: a file descriptor and an open
// directory stream. Each closes what it holds when it goes; Close() closes at once and says
// whether that worked (a failed close(2) can be the first report of a failed write). Closing on
// the way out leaves errno as it was: the failure that made a function give up is its caller's
// to read.

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0) {
            const int error = errno;
            ::close(m_fd);
            errno = error;
        }
    }
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    int get() const { return m_fd; }
    bool Close()
    {
        const int fd = std::exchange(m_fd, -1);
        return ::close(fd) == 0;
    }

private:
    int m_fd;
};

class Dir {
public:
    explicit Dir(DIR* dir) : m_dir(dir) {}
    ~Dir()
    {
        if (m_dir) {
            const int error = errno;
            ::closedir(m_dir);
            errno = error;
        }
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    DIR* get() const { return m_dir; }
    explicit operator bool() const { return m_dir != nullptr; }

private:
    DIR* m_dir;
};
