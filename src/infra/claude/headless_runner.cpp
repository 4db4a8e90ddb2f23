/*
 * Runs the agent program as a child process and turns its output lines into events and one final
 * result. run_headless_streaming calls stream, which spawns the child from headless_command,
 * reports its process id, reads and forwards events up to end of file, and then waits for the exit
 * status. The end marker is sent after stream has returned, so its early returns need not close
 * the channel themselves. Lines that do not start with '{' or fail to parse are skipped, whereas a
 * read error or invalid UTF-8 ends the run.
 */
#include "infra/claude/headless_runner.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "infra/claude/command_line.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace skiv::claude {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "skiv::infra::claude";

// The agent program's arguments for a headless run.
AgentArgs headless_args(const HeadlessRequest& r) {
    return {.flags = {"-p", "--verbose", "--output-format", "stream-json"},
            .resume_id = r.resume,
            .system_prompt = r.system_prompt,
            .allowed_tools = r.allowed_tools,
            .disallowed_tools = r.disallowed_tools,
            .permission_mode = r.permission_mode,
            .extra_args = r.extra_args,
            .prompt = r.prompt};
}

// The stream proper; the caller sends the end marker whatever this returns.
asio::awaitable<Result<ClaudeJsonOutput>> stream(const HeadlessRequest& request, EventSender& events,
                                                 const OnStarted& on_started) {
    log::debug(kTarget, "running streaming headless claude agent",
               {{"working_dir", request.working_dir.string()}, {"claude_command", request.claude_command}});

    auto ex = co_await asio::this_coro::executor;
    // Standard error is never read; sending it to /dev/null means a child
    // that writes a lot there can never fill a pipe and stall.
    SKIV_CO_TRY(proc::Child child,
                proc::Child::spawn(ex, headless_command(request), proc::Stdio::Pipe, proc::Stdio::Null));
    // Calling an empty std::function throws, so it is tested first; reading waits until the
    // callback has finished.
    if (on_started) co_await on_started(child.pid());
    if (!child.has_out()) {
        child.detach();
        co_return SkivError::claude("Failed to capture stdout from claude process");
    }

    std::optional<ClaudeJsonOutput> final_result;
    std::string buffer;
    bool eof = false;
    while (!eof) {
        boost::system::error_code ec;
        // One read may take in more than a line. n counts up to and including the line feed: with
        // "ab\ncd" in buffer n is 3, line becomes "ab" and "cd" stays for the next round.
        std::size_t n = co_await asio::async_read_until(child.out(), asio::dynamic_buffer(buffer), '\n',
                                                        asio::redirect_error(asio::use_awaitable, ec));
        std::string line;
        if (!ec) {
            line = buffer.substr(0, n - 1);
            buffer.erase(0, n);
        } else if (ec == asio::error::eof) {
            // Set before the shared steps below, so a `continue` on an unusable last line still
            // ends the loop.
            eof = true;
            if (buffer.empty()) break;
            line = std::move(buffer);  // last line without a line feed
            buffer.clear();
        } else {
            child.detach();
            // Rebuilt in the generic category, which makes SkivError::io keep the code as os_error
            // and add its number to the text.
            co_return SkivError::io(std::error_code(ec.value(), std::generic_category()));
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Checked on whole lines, since a single read can end in the middle of a multi-byte
        // character.
        if (!text::is_valid_utf8(line)) {
            child.detach();
            co_return SkivError::io("stream did not contain valid UTF-8");
        }

        std::string_view trimmed = text::trim(line);
        if (trimmed.empty() || trimmed.front() != '{') continue;
        auto event = parse_stream_event(trimmed);
        if (!event) {
            if (log::enabled(log::Level::Warn, kTarget))
                log::warn(kTarget, "failed to parse stream-json line",
                          {{"error", event.error().message()}, {"line", std::string(trimmed)}});
            continue;
        }
        // Must come before the send, which moves the event away. A later result event replaces an
        // earlier one.
        if (const auto* res = event->result()) final_result = ClaudeJsonOutput::from_event(*res);
        co_await events.send(std::move(*event));
    }

    auto status = co_await child.wait();
    // A failed wait is returned even when a result event was received.
    if (!status) co_return std::move(status).error();

    if (final_result) {
        log::info(kTarget, "streaming headless claude agent completed",
                  {{"duration_ms", std::to_string(final_result->duration_ms)},
                   {"turns", std::to_string(final_result->num_turns)},
                   {"success", final_result->is_error ? "false" : "true"}});
        co_return std::move(*final_result);
    }
    if (status->success()) co_return SkivError::claude("Claude stream ended without a result event");
    co_return SkivError::claude("Claude process exited with status: " + status->to_string());
}

}  // namespace

proc::Command headless_command(const HeadlessRequest& request) {
    proc::Command cmd;
    cmd.cwd = request.working_dir;
    // Its own process group, so stopping the recorded process id (sh in the
    // shell form, which does not exec the agent program) stops the program too.
    cmd.own_process_group = true;
    if (!request.agent_id.empty()) cmd.env.emplace_back(std::string(kAgentIdVariable), request.agent_id);
    // Only a space selects the shell form. `claude` runs directly with unquoted arguments; `claude
    // --model x` has to be split by a shell, so its free texts are shell-quoted.
    if (request.claude_command.find(' ') == std::string::npos) {
        cmd.program = request.claude_command;
        cmd.args = agent_args(headless_args(request), Quoting::None);
        return cmd;
    }
    cmd.program = "sh";
    cmd.args = {"-c", agent_line(request.claude_command, headless_args(request), Quoting::Shell)};
    return cmd;
}

std::string agent_env_entry(std::string_view agent_id) {
    std::string entry(kAgentIdVariable);
    entry.push_back('=');
    entry += agent_id;
    return entry;
}

// The parameters are taken by value so that they live in this coroutine's frame; stream holds
// references to them across its suspensions.
asio::awaitable<Result<ClaudeJsonOutput>> run_headless_streaming(HeadlessRequest request, EventSender events,
                                                                 OnStarted on_started) {
    auto result = co_await stream(request, events, on_started);
    co_await events.close();
    co_return result;
}

}  // namespace skiv::claude
