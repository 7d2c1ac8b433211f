// The program entry: configuration, the runtime, the boot executable, the run, and
// every exit code of the process.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "app/boot_path.h"
#include "app/cli.h"
#include "app/app_env.h"
#include "app/known_discs.h"
#include "app/settings_file.h"
#include "app/terminate_handler.h"
#include "host/debugger/runtime_debugger.h"
#include "host/host_layer_services.h"
#include "runtime/elf_loader.h"
#include "runtime/game_profile.h"
#include "runtime/io_paths.h"
#include "runtime/ps2_runtime.h"

namespace {

// The game's profile goes in before main. It lives in the program's own object so that
// no test program gets the game's hooks, unbuffered streams or signal handlers.
[[maybe_unused]] const bool kGameProfileInstalled = installGameProfile(makeQuorvelleProfile());

[[noreturn]] void endNow(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(code);
}

void debugOnInit(PS2Runtime*, void* user) { initRuntimeDebugger(static_cast<RuntimeDebuggerState*>(user)); }
void debugOnFrame(PS2Runtime* rt, void* user) { drawRuntimeDebugger(static_cast<RuntimeDebuggerState*>(user), rt); }
void debugOnShutdown(PS2Runtime*, void* user) { shutdownRuntimeDebugger(static_cast<RuntimeDebuggerState*>(user)); }

int runMain(int argc, char** argv) {
    // One read of the settings file per start: its options go to the environment now, its
    // control bindings to the runtime's initialisation.
    HostSettings settings;
    const bool settingsWanted = settingsFileReadAtStartup();
    const bool settingsRead = settingsWanted && loadSettingsFile(resolveSettingsPath(), settings);
    if (settingsRead) applySettingsToEnvironment(settings);

    std::string positional;
    bool help = false;
    if (!parseCommandLine(argc, argv, positional, help)) {
        printUsage(std::cerr);
        endNow(1);
    }
    if (help) {
        printUsage(std::cout);
        endNow(0);
    }

    const char* programPath = argc >= 1 && argv ? argv[0] : nullptr;
    const std::filesystem::path bootPath = resolveBootElfPath(positional, programPath);
    const std::string bootPathText = bootPath.string();
    const std::string windowTitle = buildWindowTitle(bootFileNameForTitle(bootPath));

    // The card and disc folders follow the boot path before the runtime starts: its IOP
    // reset already reaches the memory cards.
    configureIoPaths(bootPathText);

    // The runtime opens its window and sound device through the host layer.
    installHostServices(&hostLayerServices());
    PS2Runtime runtime;
    if (settingsWanted) runtime.useStartupControls(settingsRead ? settings.controls : ControlBindingTexts{});
    RuntimeDebuggerState debuggerState;
    if (envOn(app_env::kDebugUi)) runtime.setDebugUiHooks(debugOnInit, debugOnFrame, debugOnShutdown, &debuggerState);

    if (!runtime.initialize(windowTitle.c_str())) {
        std::fputs("Failed to initialize PS2 runtime\n", stderr);
        return 1;
    }
    if (!loadElf(runtime, bootPathText)) {
        std::fprintf(stderr, "Failed to load ELF file: %s\n", bootPathText.c_str());
        return 1;
    }
    runtime.run();
    // A guest program that ended with an error is a failed run, not a success; so is one
    // that ended on a half-restored machine after a load failed part-way.
    endNow(runtime.gameThreadFailed.load() || runtime.restoreIncomplete() ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
    std::set_terminate(terminateHandler);
    try {
        return runMain(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[main] fatal exception: %s\n", e.what());
    } catch (...) {
        std::fputs("[main] fatal exception: unknown\n", stderr);
    }
    endNow(1);
}
