#pragma once
// Save-state extensions: named blobs that components outside the fixed chunk list
// (the game profile's overlay linker, for one) add to every save state. Registered
// during static initialisation; the save and load orchestration works on a snapshot.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct SaveStateExtension {
    std::string name;
    // May be empty: counts as quiescent. False refuses a save at this moment.
    std::function<bool()> isQuiescent;
    // Appends the extension's bytes.
    std::function<void(std::vector<uint8_t>& out)> save;
    // Reads the bytes stored under the name; `position` advances past what it consumed.
    std::function<bool(const uint8_t* data, size_t length, size_t* position)> load;
    // May be empty. Answers whether load would take these bytes (read from position 0),
    // changing nothing: a restore asks before it changes any part of the machine, so a
    // record load would refuse turns the whole state away while it can still be undone.
    std::function<bool(const uint8_t* data, size_t length)> check = {};
};

// Ignored for an empty name or a missing save or load; replaces an entry of that name.
void registerSaveStateExtension(const SaveStateExtension& extension);
// A copy of the list in registration order.
std::vector<SaveStateExtension> snapshotSaveStateExtensions();
