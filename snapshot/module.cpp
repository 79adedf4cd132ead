#include "snapshot/module.h"

#include <algorithm>

namespace {
const char* nameOf(const QTOPLEVEL* top, const ModuleRecord* m) {
    const char* name = snapAt<char>(top, m->name);
    return name != nullptr ? name : "???";
}
}  // namespace

const char* module(unsigned long handle, const QTOPLEVEL* top) {
    for (const ModuleRecord* m = snapAt<ModuleRecord>(top, top->moduleRec); m != nullptr;
         m = snapAt<ModuleRecord>(top, m->next)) {
        if (static_cast<unsigned long>(m->handle) == handle) return nameOf(top, m);
    }
    return "???";
}

void indexModules(const QTOPLEVEL* top, ModuleIndex* index) {
    index->byHandle.clear();
    std::uint32_t position = 0;
    for (const ModuleRecord* m = snapAt<ModuleRecord>(top, top->moduleRec); m != nullptr;
         m = snapAt<ModuleRecord>(top, m->next))
        index->byHandle.push_back({m->handle, position++, m});
    std::sort(index->byHandle.begin(), index->byHandle.end(), [](const auto& a, const auto& b) {
        return a.handle != b.handle ? a.handle < b.handle : a.position < b.position;
    });
}

const char* module(unsigned long handle, const QTOPLEVEL* top, const ModuleIndex& index) {
    if (handle > 0xFFFF) return "???";
    const auto found = std::lower_bound(index.byHandle.begin(), index.byHandle.end(), handle,
                                        [](const ModuleIndex::Entry& e, unsigned long h) { return e.handle < h; });
    return found != index.byHandle.end() && found->handle == handle ? nameOf(top, found->record) : "???";
}

bool closingName(std::string_view name, std::uint64_t* count, std::string_view* what) {
    if (name.size() < 3 || name.front() != '[' || name.back() != ']') return false;
    std::size_t digits = 1;
    std::uint64_t n = 0;
    for (; digits < name.size() && name[digits] >= '0' && name[digits] <= '9'; ++digits)
        n = n > (UINT64_MAX - 9) / 10 ? UINT64_MAX : n * 10 + static_cast<std::uint64_t>(name[digits] - '0');
    const std::string_view rest = name.substr(digits);
    if (digits == 1 || rest.size() < 17 || !rest.starts_with(" more ") || !rest.ends_with(" not shown]")) return false;
    if (count != nullptr) *count = n;
    if (what != nullptr) *what = rest.substr(6, rest.size() - 6 - 11);
    return true;
}
