/*
 * Converts a stream's result event into the stored output form, and that form into JSON text or an
 * agent's result record.
 */
#include "infra/claude/json_output.hpp"

#include "util/json_write.hpp"
#include "util/text.hpp"

namespace skiv::claude {

// type is not copied, so it keeps its default "result".
ClaudeJsonOutput ClaudeJsonOutput::from_event(const ClaudeStreamEvent::Result& e) {
    ClaudeJsonOutput o;
    o.subtype = e.subtype;
    o.is_error = e.is_error;
    o.duration_ms = e.duration_ms;
    o.num_turns = e.num_turns;
    o.result = e.result;
    o.session_id = e.session_id;
    return o;
}

std::string to_pretty_json(const ClaudeJsonOutput& o) {
    json::Writer w(true);
    w.begin_object();
    w.field("type", o.type);
    w.field("subtype", o.subtype);
    w.key("is_error");
    w.boolean(o.is_error);
    w.key("duration_ms");
    w.u64(o.duration_ms);
    w.key("num_turns");
    w.u64(o.num_turns);
    w.field("result", o.result);
    w.field("session_id", o.session_id);
    w.end_object();
    return w.take();
}

AgentResult to_agent_result(const ClaudeJsonOutput& o) {
    AgentResult r;
    r.success = !o.is_error && o.subtype == "success";
    // The limit counts bytes and excludes the dots: 600 ASCII bytes give 500 plus "...", 503 in
    // all, while exactly 500 stay uncut.
    if (o.result.size() <= kSummaryMaxBytes) {
        r.summary = o.result;
    } else {
        r.summary = std::string(text::truncate_at_char_boundary(o.result, kSummaryMaxBytes)) + "...";
    }
    r.duration_ms = o.duration_ms;
    r.session_id = o.session_id;
    r.raw_result = o.result;
    return r;
}

}  // namespace skiv::claude
