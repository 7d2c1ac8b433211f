#include "iop/ps2_iop_host_adapter.h"
