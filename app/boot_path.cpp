/*
 * Chooses the file to boot and derives the disc key and the title text from a boot file's name.
 * The choice runs from resolveBootElfPath, which collects the working folder and the program's
 * folder, into resolveBootElfPathIn, which tests candidates in a fixed order and returns the first
 * hit. Nothing is cached, so each search sees the disk as it is at that moment. The two name
 * functions work on text alone.
 */
#include "app/boot_path.h"

#include <iostream>
#include <system_error>

#include "app/env_reader.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

// A regular file itself: a symbolic link to one does not count, nor does a folder.
// Any error of the test counts as "not found".
bool isPlainFile(const fs::path& p) { return platform::isRegularFileNoFollow(p); }

bool existsAtAll(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

}  // namespace

fs::path resolveBootElfPathIn(const std::string& positional, const fs::path& programFolder,
                              const fs::path& workingFolder) {
    if (!positional.empty()) {
        if (diagnosticLogsEnabled()) std::cout << "Using argv boot path" << std::endl;
        return fs::path(positional);
    }
    if (diagnosticLogsEnabled()) std::cout << "Using default boot file" << std::endl;

    const fs::path defaultPath(kDefaultBootPath);
    const fs::path workingCandidate = (workingFolder / defaultPath).lexically_normal();
    if (isPlainFile(workingCandidate)) return workingCandidate;

    const fs::path besideCandidate = (programFolder / defaultPath).lexically_normal();
    if (isPlainFile(besideCandidate)) return besideCandidate;

    const fs::path bareCandidate = (programFolder / defaultPath.filename()).lexically_normal();
    // This candidate gets the looser test: a folder, or a symbolic link whose target exists, is
    // accepted here though the other candidates refuse both.
    if (existsAtAll(bareCandidate)) return bareCandidate;

    fs::path folder = programFolder;
    // From /a/b/c the loop tries /a/b, /a and /, then stops because the root has no further
    // parent. The program's own folder was already tested above.
    for (int level = 0; level < 6; ++level) {
        fs::path parent = folder.parent_path();
        if (parent.empty() || parent == folder) break;  // the root is its own parent
        folder = parent;
        const fs::path candidate = (folder / defaultPath).lexically_normal();
        if (isPlainFile(candidate)) return candidate;
    }
    return workingCandidate;
}

fs::path executableDirectory(const char* programPath) {
    fs::path self = platform::executablePath();
    if (!self.empty() && self.has_parent_path()) return self.parent_path();
    if (programPath != nullptr && programPath[0] != '\0') {
        std::error_code ec;
        fs::path absolute = fs::absolute(fs::path(programPath), ec);
        if (!ec) {
            fs::path canonical = fs::weakly_canonical(absolute, ec);
            if (!ec && !canonical.parent_path().empty()) return canonical.parent_path();
        }
    }
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec ? fs::path(".") : cwd;
}

fs::path resolveBootElfPath(const std::string& positional, const char* programPath) {
    // A positional path is returned before either folder is used, so empty ones will do here.
    if (!positional.empty()) return resolveBootElfPathIn(positional, {}, {});
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) cwd = ".";
    return resolveBootElfPathIn(positional, executableDirectory(programPath), cwd);
}

std::string discKeyFromBootFile(std::string name) {
    size_t underscore = name.find('_');
    if (underscore != std::string::npos) name[underscore] = '-';
    // "PLIM.01E" has no '_' and becomes "PLIM01E". A second dot would stay in the key.
    size_t dot = name.find('.');
    if (dot != std::string::npos) name.erase(dot, 1);
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return name;
}

std::string bootFileNameForTitle(const fs::path& bootPath) {
    std::string text = bootPath.string();
    // On Windows "C:PLIM.01E" has the root name "C:", which the separator search below could not
    // cut off.
    size_t start = bootPath.root_name().string().size();
    while (start < text.size() && (text[start] == '/' || text[start] == '\\')) ++start;
    std::string rest = text.substr(start);
    size_t sep = rest.find_last_of("/\\");
    return sep == std::string::npos ? rest : rest.substr(sep + 1);
}
