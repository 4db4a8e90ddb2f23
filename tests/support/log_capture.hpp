/*
 * Installs a handler in the log module that copies each event reaching it into a list, which tests
 * then query by message or field. A mutex guards the list, so events may arrive on other threads
 * while a test reads. The handler holds a pointer to the object, so the object cannot be copied
 * and uninstalls the handler when destroyed.
 */
#pragma once
// Records the log events emitted while it lives.

#include <mutex>
#include <string>
#include <vector>

#include "util/log.hpp"

namespace skiv::test {

struct LoggedEvent {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<log::Field> fields;

    bool has(const std::string& key) const {
        for (const auto& f : fields)
            if (f.key == key) return true;
        return false;
    }
    // The first field with the key wins, and the marker text keeps an absent key distinct from an
    // empty value.
    std::string field(const std::string& key) const {
        for (const auto& f : fields)
            if (f.key == key) return f.value;
        return "<missing>";
    }
};

class LogCapture {
public:
    LogCapture() {
        log::install(
            [this](log::Level level, std::string_view target, std::string_view message,
                   const std::vector<log::Field>& fields) {
                std::lock_guard lock(mutex_);
                events_.push_back({level, std::string(target), std::string(message), fields});
            },
            *log::Filter::parse("skiv=debug"));
    }
    ~LogCapture() { log::uninstall(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Returns a copy made under the lock, so the caller can walk it while new events arrive.
    std::vector<LoggedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::vector<LoggedEvent> with_message(const std::string& message) const {
        std::lock_guard lock(mutex_);
        std::vector<LoggedEvent> out;
        for (const auto& e : events_)
            if (e.message == message) out.push_back(e);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<LoggedEvent> events_;
};

}  // namespace skiv::test
