#pragma once
// Shared by the save-state pieces: the line a writer gives when its state is beyond what
// its own reader accepts (a state that saves must load again), and the commit steps of a
// container whose pieces must all parse before any of them changes the machine.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// "save state refused: <what> (<count>) above the limit of <limit>".
inline std::string saveStateRefusal(std::string_view what, uint64_t count, uint64_t limit) {
    return "save state refused: " + std::string(what) + " (" + std::to_string(count) + ") above the limit of " +
           std::to_string(limit);
}

// Fills `error` (when given) with the refusal line; always false, for `return`.
inline bool refuseStateSave(std::string* error, std::string_view what, uint64_t count, uint64_t limit) {
    if (error) *error = saveStateRefusal(what, count, limit);
    return false;
}

struct StateCount {
    std::string_view what;
    uint64_t count;
};
// True when every count is at most `limit`; else the refusal line of the first one above.
inline bool stateCountsFit(std::string* error, std::initializer_list<StateCount> counts, uint64_t limit) {
    for (const StateCount& c : counts)
        if (c.count > limit) return refuseStateSave(error, c.what, c.count, limit);
    return true;
}

// The commit steps of pieces that parsed, run in order once every piece of the container
// has parsed. A piece given a list queues its commit there instead of applying it; steps
// never run are dropped with whatever they own (a piece that opened files closes them in
// the destructor of what its step captured).
class StateCommits {
public:
    void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
    void run() {
        for (auto& step : steps_) step();
        steps_.clear();
    }

private:
    std::vector<std::function<void()>> steps_;
};

// A piece's last step: queued when the container collects commits, else applied now.
inline void commitStatePiece(StateCommits* later, std::function<void()> step) {
    if (later)
        later->add(std::move(step));
    else
        step();
}
