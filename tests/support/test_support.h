#pragma once
// Shared test helpers: private temporary folders, an environment guard, and running the
// built program as a child process with its output captured.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lqtest {

// A fresh folder under $LQ_TEST_TMP (or the system's temporary folder), removed when
// the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Saves every LUMBREL_* and QORV_* variable and the per-user folder variables, clears
// them, and restores them on destruction.
class EnvGuard {
public:
    EnvGuard();
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    void set(const char* name, const std::string& value);
    void unset(const char* name);

private:
    std::map<std::string, std::string> saved_;
};

struct ProcessResult {
    int exitCode = -1;  // -1 when the child did not exit normally
    int signal = 0;
    std::string out;
    std::string err;
};

// A child's environment on top of this process's: a value to set, or std::nullopt to
// remove the variable. The runtime's variables are keyed by their option tables' names
// (`{app_env::kHeadless.name, "1"}`), so a renamed variable is renamed here too.
using ChildEnv = std::map<std::string, std::optional<std::string>>;

// Runs `program` with `args` (argv[0] is `program` unless `argv0` says otherwise),
// with `env` added to (or, for std::nullopt values, removed from) this process's
// environment, in `workDir` when given. Gives up after `timeoutSeconds`.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ChildEnv& env = {}, const std::filesystem::path& workDir = {},
                         int timeoutSeconds = 60, bool passArgv0 = true);

// An X server of this test alone (Xvfb choosing a free display number itself), for
// tests that need the input focus: windows of other tests on a shared display would
// take it. Stopped when the object goes away.
class PrivateXvfb {
public:
    PrivateXvfb() = default;
    ~PrivateXvfb();
    PrivateXvfb(const PrivateXvfb&) = delete;
    PrivateXvfb& operator=(const PrivateXvfb&) = delete;
    // False when Xvfb is missing or did not come up within a few seconds.
    bool start(const std::string& screen = "640x480x24");
    const std::string& displayName() const { return name_; }
    // start(), then points DISPLAY at the server until this object goes away.
    bool startAsDisplay(const std::string& screen = "640x480x24");

private:
    int pid_ = -1;
    std::string name_;
    bool displaySet_ = false;
    std::optional<std::string> savedDisplay_;
};

// The full path of a program on PATH (runProcess does not search PATH); the bare
// name when it is not found.
std::string onPath(const std::string& name);

std::string readFile(const std::filesystem::path& p);

// The test frames a headless run saved (its "[autotest] frame=" lines on stderr), by the
// guest vsync each line names: the file names in the screenshot folder.
std::map<uint64_t, std::string> savedFramesByVsync(const std::string& err);
void writeFile(const std::filesystem::path& p, const std::string& bytes);

// The first sector of a file of an ISO 9660 image as isoinfo lists it (`isoName` with its
// version, e.g. "SAMPLE.BIN;1"); 0 when isoinfo does not list it.
uint32_t isoinfoLbn(const std::filesystem::path& image, const std::string& isoName);

// How many file descriptors this process has open now (its /proc/self/fd entries).
size_t openFdCount();

}  // namespace lqtest
