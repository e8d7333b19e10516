// A stand-in browser: writes its arguments, one per line, to the file named by
// $VELLORY_ARGV_FILE (written under another name first, so a reader never sees half of it).
#include <cstdio>
#include <cstdlib>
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
    for (int i = 0; i < argc; ++i)
        std::fprintf(out, "%s\n", argv[i]);
    std::fclose(out);
    return std::rename(partial.c_str(), target) == 0 ? 0 : 1;
}
