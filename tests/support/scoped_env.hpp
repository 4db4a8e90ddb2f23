#pragma once
// Environment variables set or unset for the life of an object, then put back.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace skiv::test {

class ScopedEnv {
public:
    ScopedEnv() = default;
    // One variable set (or with nullopt unset) at once.
    ScopedEnv(const std::string& name, std::optional<std::string> value) {
        if (value) set(name, *value);
        else unset(name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }
    void set(const std::string& key, const std::string& value) {
        save(key);
        ::setenv(key.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& key) {
        save(key);
        ::unsetenv(key.c_str());
    }

private:
    void save(const std::string& key) {
        const char* v = std::getenv(key.c_str());
        saved_.emplace_back(key, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace skiv::test
