#pragma once
// The known-disc table: disc serials (and a few boot-file keys) mapped to the title the
// window shows, and the window title built from it.

#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

class KnownDiscTable {
public:
    using Row = std::pair<const char*, const char*>;
    // The first row with a key is the one kept; later duplicates are ignored.
    KnownDiscTable(std::initializer_list<Row> rows);

    // Exact, case-sensitive match of the whole key.
    std::optional<std::string> lookup(const std::string& key) const;
    size_t size() const { return titles_.size(); }

    // The process-wide table, filled before main runs and never changed.
    static const KnownDiscTable& builtIn();

private:
    std::unordered_map<std::string, std::string> titles_;
};

// "Brisendal | <title> | <boot file>" when the boot file's key is known, else
// "Brisendal | <boot file>".
std::string buildWindowTitle(const std::string& bootFileName, const KnownDiscTable& table = KnownDiscTable::builtIn());
