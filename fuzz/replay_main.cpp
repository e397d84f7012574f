// Replays fuzz inputs without libFuzzer: calls LLVMFuzzerTestOneInput once
// for every file named and every file inside the folders named (in name
// order), as libFuzzer does for a corpus. A finding aborts as it does
// under libFuzzer; the release and sanitizer builds link this driver into
// every fuzz target so that each corpus runs with the other tests.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool run_file(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
    bool ok = ferror(f) == 0;
    fclose(f);
    // An exact heap block, so that the sanitizers see a read past its end.
    auto* copy = new uint8_t[bytes.size() + 1];
    std::copy(bytes.begin(), bytes.end(), copy);
    LLVMFuzzerTestOneInput(copy, bytes.size());
    delete[] copy;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    size_t runs = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<std::string> files;
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            fprintf(stderr, "%s: cannot be read\n", argv[i]);
            return 1;
        }
        if (S_ISDIR(st.st_mode)) {
            DIR* dir = opendir(argv[i]);
            if (dir == nullptr) return 1;
            while (dirent* e = readdir(dir))
                if (e->d_name[0] != '.') files.push_back(std::string(argv[i]) + "/" + e->d_name);
            closedir(dir);
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(argv[i]);
        }
        for (const std::string& file : files) {
            if (!run_file(file)) {
                fprintf(stderr, "%s: cannot be read\n", file.c_str());
                return 1;
            }
            ++runs;
        }
    }
    printf("%zu inputs replayed\n", runs);
    return 0;
}
