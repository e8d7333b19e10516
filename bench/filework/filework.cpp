// The file work of a scan alone, without any screening: every message of a Maildir's new/ and
// cur/ is read, written with one more header line to tmp/, synced, renamed beside the original
// under a new name, and the original removed, on many threads at once; then the folders are
// synced. Prints how many messages a second the disk allows such a durable rewrite, the bound
// under any tool that marks every message in place. It rewrites the Maildir it is given: run it
// on a copy.
//
//   filework MAILDIR [THREADS]        (48 threads unless told)

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kExtraLine[] = "X-Filework: 1\n";

struct Message {
    std::string sub;
    std::string name;
};

std::vector<Message> ListMessages(const std::string& maildir)
{
    std::vector<Message> messages;
    for (const char* sub : {"new", "cur"}) {
        DIR* d = ::opendir((maildir + '/' + sub).c_str());
        if (!d)
            continue;
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.')
                messages.push_back({sub, e->d_name});
        }
        ::closedir(d);
    }
    return messages;
}

bool WriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

bool Rewrite(const std::string& maildir, const Message& m, std::vector<char>& buffer)
{
    const std::string original = maildir + '/' + m.sub + '/' + m.name;
    const int in = ::open(original.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0) {
        if (in >= 0)
            ::close(in);
        return false;
    }
    const std::size_t extra = sizeof kExtraLine - 1;
    buffer.resize(extra + std::size_t(st.st_size));
    std::memcpy(buffer.data(), kExtraLine, extra);
    const bool read = ::pread(in, buffer.data() + extra, std::size_t(st.st_size), 0) == st.st_size;
    ::close(in);
    if (!read)
        return false;
    const std::string tmp = maildir + "/tmp/copy." + m.name;
    const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0)
        return false;
    const bool written = WriteAll(out, buffer.data(), buffer.size()) && ::fsync(out) == 0;
    if (::close(out) != 0 || !written)
        return false;
    return ::rename(tmp.c_str(), (maildir + '/' + m.sub + "/copy." + m.name).c_str()) == 0
        && ::unlink(original.c_str()) == 0;
}

void SyncFolder(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3 || std::strcmp(argv[1], "--help") == 0) {
        std::fprintf(stderr, "usage: filework MAILDIR [THREADS]\n");
        return argc == 2 ? 0 : 2;
    }
    const std::string maildir = argv[1];
    const int threads = argc == 3 ? std::atoi(argv[2]) : 48;
    if (threads < 1) {
        std::fprintf(stderr, "filework: THREADS must be a positive number\n");
        return 2;
    }
    const std::vector<Message> messages = ListMessages(maildir);
    if (messages.empty()) {
        std::fprintf(stderr, "filework: no messages in %s/new or %s/cur\n", maildir.c_str(), maildir.c_str());
        return 1;
    }

    const auto start = std::chrono::steady_clock::now();
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> failed{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            std::vector<char> buffer;
            for (std::size_t i = next++; i < messages.size(); i = next++) {
                if (!Rewrite(maildir, messages[i], buffer))
                    ++failed;
            }
        });
    }
    for (std::thread& t : pool)
        t.join();
    for (const char* sub : {"tmp", "new", "cur"})
        SyncFolder(maildir + '/' + sub);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::printf("%zu messages in %.2f s: %.0f msgs/s on %d threads\n", messages.size(), seconds,
                double(messages.size()) / seconds, threads);
    if (failed > 0) {
        std::fprintf(stderr, "filework: %zu messages could not be rewritten\n", failed.load());
        return 1;
    }
    return 0;
}
