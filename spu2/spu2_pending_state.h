#pragma once
// A parsed SPU2 save block waiting for its commit, held by callers that read several
// blocks before committing any of them without needing the whole model's header.

#include <memory>

struct Spu2PendingState;
struct Spu2PendingStateDeleter {
    void operator()(Spu2PendingState* s) const;
};
using Spu2PendingStatePtr = std::unique_ptr<Spu2PendingState, Spu2PendingStateDeleter>;
