#pragma once
// The drawing conventions the debugger's tabs share: sections, tables with borders, row
// backgrounds and resizable columns (scrolling inside a height when one is given), cells.

#include <imgui.h>

#include <initializer_list>
#include <string>

namespace debugger_ui {

// 1.86 has no titled separator: a section is a separator followed by its title.
inline void section(const char* title) {
    ImGui::Separator();
    ImGui::TextUnformatted(title);
}

inline bool beginTable(const char* id, std::initializer_list<const char*> columns, float height = 0.0f) {
    constexpr ImGuiTableFlags kFlags = ImGuiTableFlags_Borders | ImGuiTableFlags_RowBg | ImGuiTableFlags_Resizable;
    if (!ImGui::BeginTable(id, int(columns.size()), height > 0.0f ? kFlags | ImGuiTableFlags_ScrollY : kFlags,
                           ImVec2(0.0f, height)))
        return false;
    for (const char* c : columns) ImGui::TableSetupColumn(c);
    ImGui::TableHeadersRow();
    return true;
}

template <typename... A>
void cell(const char* format, A... args) {
    ImGui::TableNextColumn();
    ImGui::Text(format, args...);
}

inline void cellText(const char* text) {
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(text);
}
inline void cellText(const std::string& text) { cellText(text.c_str()); }

}  // namespace debugger_ui
