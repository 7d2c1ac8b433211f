/*
 * Gives tests private folders, guarded environment variables, captured child processes and an X
 * server of their own, plus small readers for the results. The classes hold a resource for their
 * scope: the constructor, or start(), takes it and the destructor gives it back. runProcess forks,
 * collects both output pipes until they close or the deadline passes, then reaps the child. It
 * takes a path and does no search, so a bare program name goes through onPath first. EnvGuard and
 * startAsDisplay change this process's own environment, which later children inherit.
 */
#include "tests/support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

// Read by guardedNames, and passed to execve in runProcess's child after that child has applied
// its changes.
extern char** environ;

namespace lqtest {
namespace fs = std::filesystem;

namespace {

// rfind with position 0 can match only at the start, so the first two are prefix tests; the folder
// variables must match whole.
bool isGuardedVariable(const std::string& name) {
    return name.rfind("LUMBREL_", 0) == 0 || name.rfind("QORV_", 0) == 0 || name == "LOCALAPPDATA" ||
           name == "XDG_DATA_HOME";
}

// Returns copies, because unsetenv alters the array behind environ and callers remove variables
// while going through the names.
std::vector<std::string> guardedNames() {
    std::vector<std::string> names;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        size_t eq = entry.find('=');
        if (eq != std::string::npos && isGuardedVariable(entry.substr(0, eq))) names.push_back(entry.substr(0, eq));
    }
    return names;
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("LQ_TEST_TMP");
    fs::path root = (base && *base) ? fs::path(base) : fs::temp_directory_path();
    fs::create_directories(root);
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = root / ("lq-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                                     std::to_string(rd() % 100000));
        std::error_code ec;
        // create_directory returns true only when it made the folder. A name already taken gives
        // false, and the next turn tries another, since the counter and the random part change.
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder under " + root.string());
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

EnvGuard::EnvGuard() {
    for (const std::string& name : guardedNames()) {
        const char* v = std::getenv(name.c_str());
        saved_[name] = v ? v : "";
    }
    // Cleared only after every value is saved.
    for (const std::string& name : guardedNames()) ::unsetenv(name.c_str());
}

EnvGuard::~EnvGuard() {
    // Removing first drops guarded variables that appeared during the guard's life; the saved ones
    // then return. Names that isGuardedVariable rejects are left as they are.
    for (const std::string& name : guardedNames()) ::unsetenv(name.c_str());
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
}

void EnvGuard::set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
void EnvGuard::unset(const char* name) { ::unsetenv(name); }

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ChildEnv& env, const fs::path& workDir, int timeoutSeconds, bool passArgv0) {
    int outPipe[2], errPipe[2];
    // Close-on-exec shuts the original pipe ends at execve, while the dup2 copies on 1 and 2 stay
    // open. A stray write end elsewhere would hold back the end-of-file the read loop waits for.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    std::vector<std::string> argvStore;
    if (passArgv0) argvStore.push_back(program);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once argvStore is complete, as growing it would move the strings;
    // execve needs the null at the end.
    for (std::string& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        // Runs in the child, so this process's environment does not change.
        for (const auto& [name, value] : env) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        // The caller sees 126 when the folder cannot be entered and 127 when the program cannot be
        // started. A relative program path is resolved from workDir, because the chdir comes
        // first.
        if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(126);
        ::execve(program.c_str(), argv.data(), environ);
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);

    ProcessResult result;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    // One deadline for the whole run; output arriving does not extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int open = 2;
    bool killed = false;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0) break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up must also lead to a read: it returns any bytes still buffered, then 0,
            // which closes the pipe.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t r = ::read(fds[i].fd, buf, sizeof(buf));
            if (r <= 0) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(r));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // After the timeout's SIGKILL exitCode stays -1 and signal is 9.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    if (killed) result.err += "\n[test] process killed after timeout\n";
    return result;
}

bool PrivateXvfb::start(const std::string& screen) {
    const std::string xvfb = onPath("Xvfb");
    // onPath hands back the bare name when it finds nothing, so no slash means no Xvfb.
    if (xvfb.find('/') == std::string::npos) return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // -displayfd makes the server pick an unused number and write it to the pipe.
        // -noreset: by default the server resets when its last client leaves, and a program
        // started during that reset is refused ("Failed to open display").
        ::dup2(fds[1], 3);
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        ::execl(xvfb.c_str(), "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // Stored before the wait, so the destructor stops the server even when start() returns false.
    pid_ = pid;
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // Short waits let the loop look at the deadline again while the server is silent.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[32];
        const ssize_t n = ::read(fds[0], buf, sizeof(buf));
        // End-of-file here means the server quit before naming a display.
        if (n <= 0) break;
        number.append(buf, static_cast<size_t>(n));
        // The number can come in pieces; the newline marks it complete. "99\n" ends up as ":99".
        if (number.find('\n') != std::string::npos) break;
    }
    ::close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
    if (number.empty()) return false;
    name_ = ":" + number;
    return true;
}

bool PrivateXvfb::startAsDisplay(const std::string& screen) {
    if (!start(screen)) return false;
    const char* old = std::getenv("DISPLAY");
    // Left empty when DISPLAY was not set, so the destructor knows to remove it instead of
    // restoring a value.
    if (old) savedDisplay_ = old;
    ::setenv("DISPLAY", name_.c_str(), 1);
    displaySet_ = true;
    return true;
}

PrivateXvfb::~PrivateXvfb() {
    if (displaySet_) {
        if (savedDisplay_) ::setenv("DISPLAY", savedDisplay_->c_str(), 1);
        else ::unsetenv("DISPLAY");
    }
    // The test matters: kill with pid -1 would signal every process this user may signal. waitpid
    // then reaps the server.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

uint32_t isoinfoLbn(const fs::path& image, const std::string& isoName) {
    std::string listing;
    if (FILE* p = ::popen(("isoinfo -l -i '" + image.string() + "'").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) listing.append(buf, n);
        ::pclose(p);
    }
    std::string quoted;
    for (char c : isoName) {
        // Makes the name literal in the pattern: "SAMPLE.BIN;1" becomes "SAMPLE\.BIN;1".
        if (std::strchr(".[]()*+?^$|\\", c)) quoted.push_back('\\');
        quoted.push_back(c);
    }
    std::smatch m;
    // For "[ 1234 00]  SAMPLE.BIN;1" the group captures 1234. If isoinfo cannot run, the listing
    // is empty and the result is 0.
    if (!std::regex_search(listing, m, std::regex(R"(\[\s*(\d+)\s+\d+\]\s+)" + quoted))) return 0;
    return uint32_t(std::stoul(m[1]));
}

std::string onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        // The last entry has no colon, so min turns npos into the string's end; start then passes
        // the size and the loop stops.
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return name;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    // A file that cannot be opened gives an empty string, just as an empty one does.
    ss << in.rdbuf();
    return ss.str();
}

std::map<uint64_t, std::string> savedFramesByVsync(const std::string& err) {
    std::map<uint64_t, std::string> out;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line)) {
        const size_t v = line.find(" vsync=");
        const size_t saved = line.find(" saved=");
        if (line.rfind("[autotest] frame=", 0) != 0 || v == std::string::npos || saved == std::string::npos) continue;
        // Both keys are 7 characters long. " vsync=120 saved=a.png" stores "a.png" under 120; the
        // name ends at the next space or the line's end, and a repeated vsync keeps the later
        // name.
        out[std::strtoull(line.c_str() + v + 7, nullptr, 10)] = line.substr(saved + 7, line.find(' ', saved + 7) - saved - 7);
    }
    return out;
}

void writeFile(const fs::path& p, const std::string& bytes) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

size_t openFdCount() {
    // The total includes ".", ".." and opendir's own descriptor, a constant three that cancels
    // when two calls are compared.
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

}  // namespace lqtest
