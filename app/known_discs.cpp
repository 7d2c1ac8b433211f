#include "app/known_discs.h"

#include "app/boot_path.h"

KnownDiscTable::KnownDiscTable(std::initializer_list<Row> rows) {
    titles_.reserve(rows.size());
    for (const Row& row : rows) titles_.emplace(row.first, row.second);
}

std::optional<std::string> KnownDiscTable::lookup(const std::string& key) const {
    auto it = titles_.find(key);
    if (it == titles_.end()) return std::nullopt;
    return it->second;
}

const KnownDiscTable& KnownDiscTable::builtIn() {
    // Serial keys are four capital letters, '-' and five digits; the seven-character keys
    // are what discKeyFromBootFile gives for boot files not named after a serial. A row
    // keyed "?" stands for a disc whose serial is not known: no boot file maps to it.
    static const KnownDiscTable table{
        {"PLIM01E", "Quorvelle (Europe)"},
        {"PLIM-01001", "Quorvelle (Europe)"},
        {"PLIM-01002", "Quorvelle (Europe) (Collector's Edition)"},
        {"PLIM-01101", "Quorvelle (Europe) (Demo)"},
        {"?", "Quorvelle (Prototype)"},
    };
    return table;
}

std::string buildWindowTitle(const std::string& bootFileName, const KnownDiscTable& table) {
    std::optional<std::string> title = table.lookup(discKeyFromBootFile(bootFileName));
    if (title) return "Brisendal | " + *title + " | " + bootFileName;
    return "Brisendal | " + bootFileName;
}
