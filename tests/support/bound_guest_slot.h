#pragma once
// Binds a guest function in the linked main table's slot for one pc while the object
// lives, then puts the slot back; both changes bump the table generation so no lookup
// cache keeps the other function. Header-only: for tests that link the runtime.

#include <cstdint>

#include "runtime/function_tables.h"

namespace lqtest {

class BoundGuestSlot {
public:
    BoundGuestSlot(uint32_t pc, GuestFunction f)
        : slot_(gGuestMainTable[(pc - kGuestMainTableDescriptor.basePc) / 4]), saved_(slot_) {
        slot_ = f;
        bumpTableGeneration();
    }
    ~BoundGuestSlot() {
        slot_ = saved_;
        bumpTableGeneration();
    }
    BoundGuestSlot(const BoundGuestSlot&) = delete;
    BoundGuestSlot& operator=(const BoundGuestSlot&) = delete;

private:
    GuestFunction& slot_;
    GuestFunction saved_;
};

}  // namespace lqtest
