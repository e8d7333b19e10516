// A stand-in browser: writes its arguments, one per line, to the file named by
// $VELLORY_ARGV_FILE (written under another name first, so a reader never sees half of it),
// after the "SigBlk:" line of its /proc status (the signals it started with blocked) when
// $VELLORY_ARGV_SIGBLK is set.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    const char* target = std::getenv("VELLORY_ARGV_FILE");
    if (!target)
        return 2;
    const std::string partial = std::string(target) + ".partial";
    FILE* out = std::fopen(partial.c_str(), "w");
    if (!out)
        return 1;
    if (std::getenv("VELLORY_ARGV_SIGBLK")) {
        if (FILE* status = std::fopen("/proc/self/status", "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, status))
                if (std::strncmp(line, "SigBlk:", 7) == 0)
                    std::fputs(line, out);
            std::fclose(status);
        }
    }
    for (int i = 0; i < argc; ++i)
        std::fprintf(out, "%s\n", argv[i]);
    std::fclose(out);
    return std::rename(partial.c_str(), target) == 0 ? 0 : 1;
}
