#include "platform/streaming/Options.h"

#include "platform/streaming/StrUtil.h"

namespace transport {

Options::Options(const std::string& text) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(start, comma - start);
        const size_t eq = item.find('=');
        if (eq != std::string::npos && eq > 0) Upsert(item.substr(0, eq), item.substr(eq + 1));
        start = comma + 1;
    }
}

bool Options::Upsert(const std::string& key, const std::string& value) {
    if (key.empty() || key.find_first_of("=,") != std::string::npos || value.find(',') != std::string::npos)
        return false;
    for (auto& item : items_) {
        if (item.first == key) {
            item.second = value;
            return true;
        }
    }
    items_.emplace_back(key, value);
    return true;
}

bool Options::Find(const std::string& key, std::string& value) const {
    for (const auto& item : items_) {
        if (item.first == key) {
            value = item.second;
            return true;
        }
    }
    return false;
}

bool Options::Has(const std::string& key) const {
    for (const auto& item : items_)
        if (item.first == key) return true;
    return false;
}

bool Options::FindInt(const std::string& key, int64_t& value) const {
    std::string text;
    if (!Find(key, text) || text.empty()) return false;
    size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i >= text.size()) return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    int64_t v = 0;
    bool saturated = false;
    if (!leadingInt64(text.c_str(), v, &saturated) || saturated) return false;
    value = v;
    return true;
}

bool Options::Erase(const std::string& key) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->first == key) {
            items_.erase(it);
            return true;
        }
    }
    return false;
}

std::string Options::ToString() const {
    std::string out;
    for (const auto& item : items_) {
        if (!out.empty()) out += ',';
        out += item.first;
        out += '=';
        out += item.second;
    }
    return out;
}

}  // namespace transport
