// Every backend these tests bring up writes its pipeline cache file at teardown; tests
// that clear LOCALAPPDATA would otherwise reach the user's own cache folder. The
// process's cache folder is a private one, removed at exit.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct PrivateCacheFolder {
    std::filesystem::path folder;
    PrivateCacheFolder() {
        const char* tmp = std::getenv("LQ_TEST_TMP");
        folder = (tmp && *tmp) ? std::filesystem::path(tmp) : std::filesystem::temp_directory_path();
        folder /= "vk-cache-" + std::to_string(::getpid());
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        setenv("XDG_CACHE_HOME", folder.c_str(), 1);
        unsetenv("TEMP");
    }
    ~PrivateCacheFolder() {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

const PrivateCacheFolder privateCacheFolder;

}  // namespace
