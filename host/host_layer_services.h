#pragma once
// The host layer's implementation of the runtime's host services (system/host_services.h):
// the program installs it before it builds its runtime.

#include "system/host_services.h"

// Stateless; one for the process.
HostServices& hostLayerServices();
