/*
 * Wires the loop's values into the menu and forwards message and screenshot requests to free
 * functions; before bind both requests do nothing.
 */
#include "host/host_actions.h"

#include "host/screenshots.h"
#include "runtime/ps2_runtime.h"

void HostActions::bind(PS2Runtime& runtime, bool* pacedOnVsync, bool* focusPaused, bool sharpeningAvailable,
                       bool headless, hostlayer::Texture* displayTexture, ps2_present::PresenterPtr* presenter) {
    runtime_ = &runtime;
    host.displayTexture = displayTexture;
    host.presenter = presenter;
    SettingsMenuBindings b;
    b.runtime = &runtime;
    // These bindings point into this object, so it must stay at one address while the overlay uses
    // them.
    b.osd = &osd;
    b.host = &host;
    b.pacedOnVsync = pacedOnVsync;
    b.focusPaused = focusPaused;
    b.sharpeningAvailable = sharpeningAvailable;
    b.headless = headless;
    overlay.bind(b);
    seenPost_ = postedOsdMessageCounter(runtime);
}

void HostActions::takePostedMessage() {
    if (runtime_) takePostedOsdMessage(*runtime_, osd, seenPost_, osdSteadyNowNs());
}

void HostActions::takeScreenshot() {
    if (runtime_) ::takeScreenshot(*runtime_, osd);
}
