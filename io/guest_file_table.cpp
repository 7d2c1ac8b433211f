#include "io/guest_file_table.h"
