#pragma once
// Option set of a streaming session: "key=value" items separated by ",", in their order.
// Keys are case-sensitive; a value never holds "," (it could not be written back).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace transport {

class Options {
public:
    Options() = default;
    // Items without "=" or with an empty key are skipped; a repeated key keeps the last value.
    explicit Options(const std::string& text);

    // Inserts the key or replaces its value (the key keeps its place). False, and nothing
    // stored, for an empty key, a key with "=" or ",", or a value with ",".
    bool Upsert(const std::string& key, const std::string& value);
    // True and the value when the key is present.
    bool Find(const std::string& key, std::string& value) const;
    bool Has(const std::string& key) const;
    // A present value read as a whole decimal integer; false when absent or not a number.
    bool FindInt(const std::string& key, int64_t& value) const;
    bool Erase(const std::string& key);

    // "k=v,k=v" in the set's order.
    std::string ToString() const;
    const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

}  // namespace transport
