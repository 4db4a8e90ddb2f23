#pragma once
// Structured logging facade. Events go nowhere until a sink is installed
// (only the desktop mode installs one; the tool server's stdout stays clean).

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skiv::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

struct Field {
    std::string key;
    std::string value;
};

// The filter syntax of the logging-filter variable: comma-separated
// directives, each "target=level", a bare default "level", or a bare target
// (everything of it). Levels: off, error, warn, info, debug, trace, in any
// letter case.
class Filter {
public:
    static constexpr std::string_view kDefault = "skiv_app_lib=info,skiv=info";
    // Nothing when a directive does not parse (a level that is none of the
    // above, a second '=', a target of other characters than letters,
    // digits, '_', '-' and ':').
    static std::optional<Filter> parse(std::string_view spec);
    // The filter of the variable's value: the default when it is unset,
    // empty or invalid.
    static Filter from_variable(const char* value);
    bool allows(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;  // empty: the default
        Level level;
    };
    std::vector<Directive> directives_;
};

using Sink = std::function<void(Level, std::string_view target, std::string_view message,
                                const std::vector<Field>& fields)>;

// The environment variable that holds the filter of the desktop mode's log.
inline constexpr std::string_view kFilterVariable = "SKIV_LOG";

// One formatted line per event on standard output:
// "2026-12-17T07:00:00.123456Z  INFO skiv_app_lib::x: message key=value".
Sink stdout_line_sink();
// The line that sink writes, without its line end.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        const std::vector<Field>& fields, std::string_view time);

// Install (or, with an empty sink, remove) the process-wide output.
void install(Sink sink, Filter filter);
void uninstall();
bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields = {});

// Debug form of a list of texts: ["a", "b"].
std::string list(const std::vector<std::string>& items);
// Debug form of one text: "a" with quotes and escapes.
std::string quoted(std::string_view s);

inline void error(std::string_view target, std::string_view msg, std::vector<Field> f = {}) {
    if (enabled(Level::Error, target)) emit(Level::Error, target, msg, std::move(f));
}
inline void warn(std::string_view target, std::string_view msg, std::vector<Field> f = {}) {
    if (enabled(Level::Warn, target)) emit(Level::Warn, target, msg, std::move(f));
}
inline void info(std::string_view target, std::string_view msg, std::vector<Field> f = {}) {
    if (enabled(Level::Info, target)) emit(Level::Info, target, msg, std::move(f));
}
inline void debug(std::string_view target, std::string_view msg, std::vector<Field> f = {}) {
    if (enabled(Level::Debug, target)) emit(Level::Debug, target, msg, std::move(f));
}

}  // namespace skiv::log
