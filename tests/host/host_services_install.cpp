// The host tests run the runtime as the program does: its window and sound device come
// from the host layer, installed before any test builds a runtime.
#include <gtest/gtest.h>

#include "host/host_layer_services.h"

namespace {

[[maybe_unused]] const bool kHostServicesInstalled = (installHostServices(&hostLayerServices()), true);

// Without them the window tests would find no window and skip instead of running.
TEST(HostLayerServices, AreInstalledForTheHostTests) { EXPECT_EQ(installedHostServices(), &hostLayerServices()); }

}  // namespace
