/*
 * Sends log events through one process-wide pair of sink and filter. install() swaps a new
 * immutable pair in under a mutex; enabled() and emit() take a shared copy of the current one and
 * then filter and write without that lock. Filter turns a comma-separated spec into directives, of
 * which the longest matching target decides. The remaining functions render text: whole lines for
 * the standard output sink, and quoted values for callers to put into fields.
 */
#include "util/log.hpp"

#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <memory>
#include <mutex>

#include "util/file_io.hpp"
#include "util/instant.hpp"

#include "util/json_write.hpp"
#include "util/text.hpp"

namespace skiv::log {
namespace {

struct Installed {
    Sink sink;
    Filter filter;
};

// Never destroyed: threads that outlive main() (a detached reaper, a
// runtime still winding down while the exit handlers run) may still log.
struct Global {
    // Guards the pointer below and no more; it is held just long enough to copy or swap it, never
    // while a sink runs.
    std::mutex mutex;
    std::shared_ptr<const Installed> installed;
};
Global& global() {
    static Global* g = new Global();
    return *g;
}
// Lets enabled() turn events away without taking the mutex while no sink is installed. It is only
// a hint, so the relaxed load is enough: whoever gets past it still checks the pointer itself.
std::atomic<bool> g_any{false};

// The returned copy keeps the pair alive even if install() replaces it meanwhile. As the lock is
// gone by the time the sink runs, a sink may itself log or call install() without deadlocking
// here.
std::shared_ptr<const Installed> current() {
    Global& g = global();
    std::lock_guard lock(g.mutex);
    return g.installed;
}

// The text must already be trimmed, and `out` is written only when the result is true.
bool parse_level(std::string_view s, Level& out) {
    std::string l = text::to_lower(s);
    if (l == "off") out = Level::Off;
    else if (l == "error") out = Level::Error;
    else if (l == "warn") out = Level::Warn;
    else if (l == "info") out = Level::Info;
    else if (l == "debug") out = Level::Debug;
    else if (l == "trace") out = Level::Trace;
    else return false;
    return true;
}

// Target names as the usual filter grammar spells them: letters, digits,
// '_', '-' and "::" paths. Anything else ("[" opens a span filter there) we
// do not read, and the whole value falls back to the default.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == ':';
        if (!ok) return false;
    }
    return true;
}

// A target matches a directive when it equals it or continues with "::".
bool target_matches(std::string_view target, std::string_view prefix) {
    // substr() clamps its length, so a target shorter than the prefix compares unequal here
    // instead of throwing.
    if (target.substr(0, prefix.size()) != prefix) return false;
    // The "::" test keeps the match on whole path parts: "skiv" matches "skiv::log" but not
    // "skiv_app_lib".
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        case Level::Off: return "OFF";
    }
    return "";
}

// Empty parts are skipped, so "a=info,,b" and a trailing comma are accepted, and an empty spec
// gives a filter without directives, which allows nothing. One bad directive rejects the whole
// spec.
std::optional<Filter> Filter::parse(std::string_view spec) {
    Filter f;
    std::size_t pos = 0;
    while (pos <= spec.size()) {
        std::size_t comma = spec.find(',', pos);
        std::string_view part = spec.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        part = text::trim(part);
        if (!part.empty()) {
            std::size_t eq = part.find('=');
            Level level;
            if (eq == std::string_view::npos) {
                // Level names are tried first, so a bare "info" sets the default level and cannot
                // name a target. A bare target gets Trace, the highest level, and so lets
                // everything of it through.
                if (parse_level(part, level)) f.directives_.push_back({"", level});
                else if (valid_target(part)) f.directives_.push_back({std::string(part), Level::Trace});
                else return std::nullopt;
            } else {
                std::string_view target = text::trim(part.substr(0, eq));
                // Only the first '=' splits, so in "a=b=info" the level text is "b=info", which
                // fails to parse.
                if (!valid_target(target) || !parse_level(text::trim(part.substr(eq + 1)), level)) return std::nullopt;
                f.directives_.push_back({std::string(target), level});
            }
        }
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return f;
}

Filter Filter::from_variable(const char* value) {
    // Only null, empty or unparsable values reach the default. A value of "," parses, to a filter
    // without directives, and so silences the log.
    if (value && *value) {
        if (auto parsed = parse(value)) return std::move(*parsed);
    }
    // Dereferenced unchecked: kDefault has to stay a spec that parse() accepts.
    return *parse(kDefault);
}

// The most specific directive wins, whatever its level: with "skiv=info,skiv::log=error" a warning
// from "skiv::log" is refused although "skiv" would allow it. With no match at all the event is
// refused.
bool Filter::allows(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (d.target.empty()) {
            if (!best) best = &d;
            continue;
        }
        // The "<=" makes the later of two directives for the same target win, and lets a named
        // target displace the default chosen before it.
        if (target_matches(target, d.target) && (!best || best->target.size() <= d.target.size()))
            best = &d;
    }
    if (!best) return false;
    // Level numbers grow with verbosity: under Info (3), Warn (2) passes and Debug (4) does not.
    // An Off directive (0) refuses every real level, and an event of level Off is never let
    // through.
    return level != Level::Off && static_cast<int>(level) <= static_cast<int>(best->level);
}

void install(Sink sink, Filter filter) {
    Global& g = global();
    // Taken before the sink is moved from, since its state afterwards tells nothing.
    const bool any = static_cast<bool>(sink);
    std::shared_ptr<const Installed> fresh =
        any ? std::make_shared<const Installed>(Installed{std::move(sink), std::move(filter)}) : nullptr;
    {
        std::lock_guard lock(g.mutex);
        // `fresh` now holds the previous pair and is declared outside this block, so an old sink
        // is destroyed after the mutex is released. The flag changes under the same lock so that
        // concurrent installs leave it matching the pointer.
        std::swap(g.installed, fresh);
        g_any = any;
    }
}

void uninstall() { install(nullptr, Filter{}); }

bool enabled(Level level, std::string_view target) {
    if (!g_any.load(std::memory_order_relaxed)) return false;
    auto cur = current();
    return cur && cur->filter.allows(level, target);
}

// Filters again because callers may come here without enabled(), and because the pair may have
// changed since. The sink runs on the calling thread, possibly on several at once, and may still
// be running for a moment after uninstall() has returned.
void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
    auto cur = current();
    if (!cur || !cur->filter.allows(level, target)) return;
    cur->sink(level, target, message, fields);
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        const std::vector<Field>& fields, std::string_view time) {
    std::string line(time);
    std::string_view name = level_name(level);
    line.append(name.size() < 5 ? 7 - name.size() : 1, ' ');
    line += name;
    line += ' ';
    line += target;
    line += ": ";
    line += message;
    // Values go in as they are; a caller that wants quotes and escapes passes the result of
    // quoted() or list().
    for (const Field& f : fields) {
        line += ' ';
        line += f.key;
        line += '=';
        line += f.value;
    }
    return line;
}

Sink stdout_line_sink() {
    // std::function needs a copyable callable and a mutex is not one; the shared pointer also
    // makes all copies of this sink use the same lock.
    auto out_mutex = std::make_shared<std::mutex>();
    return [out_mutex](Level level, std::string_view target, std::string_view message,
                       const std::vector<Field>& fields) {
        // Formatted before the lock is taken, so threads wait only for the write; lines may
        // therefore land slightly out of time order.
        std::string line = format_line(level, target, message, fields, Instant::now().to_rfc3339_z());
        line.push_back('\n');
        // One write per line, so lines of several threads never interleave.
        std::lock_guard lock(*out_mutex);
        // A closed standard output drops the line.
        (void)file_io::write_all(1, line);
    };
}

std::string quoted(std::string_view s) {
    std::string out;
    json::escape_into(out, s);
    return out;
}

std::string list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += log::quoted(items[i]);
    }
    out += "]";
    return out;
}

}  // namespace skiv::log
