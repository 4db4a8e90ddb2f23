/*
 * Runs the tool server over standard input and output. run loads the settings, builds the shared
 * context and the transport, and stays in a loop that takes one message, handles it and writes its
 * answer before reading the next. The method name decides how a request is answered, and tool
 * calls are passed on to the dispatcher. A failing tool becomes an answer and the loop goes on,
 * while a failed write ends it with that error and the end of input ends it normally.
 */
#include "mcp/server.hpp"

#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "config/load_config.hpp"
#include "mcp/tools/dispatch.hpp"
#include "mcp/tools/table.hpp"
#include "mcp/transport.hpp"
#include "util/log.hpp"

namespace skiv::mcp {
namespace {

constexpr std::string_view kTarget = "skiv::mcp";

// Gives Some(7) for the id 7, Some("a") for a string id and None for a notification.
std::string debug_id(const std::optional<Json>& id) {
    return id ? "Some(" + dump_compact(*id) + ")" : "None";
}

JsonRpcResponse internal_error(std::optional<Json> id, std::string_view what) {
    return JsonRpcResponse::failure(std::move(id), JsonRpcError::internal_error(std::string(what)));
}

}  // namespace

// Failures are answered on two levels. Missing or malformed params give a JSON-RPC error, while a
// tool that fails gives a successful response whose result has isError set.
boost::asio::awaitable<JsonRpcResponse> handle_tool_call(const ServerContext& ctx, std::optional<Json> id,
                                                         std::optional<Json> params) {
    if (!params)
        co_return JsonRpcResponse::failure(std::move(id),
                                           JsonRpcError::invalid_params("Missing params for tools/call"));
    auto call = ToolCallParams::from_value(*params);
    if (!call)
        co_return JsonRpcResponse::failure(
            std::move(id), JsonRpcError::invalid_params("Invalid tools/call params: " + call.error().message()));

    // Left-out and null arguments both reach the tool as an empty object.
    Json arguments = call->arguments ? std::move(*call->arguments) : Json::object();
    // A placeholder, since the result has to be declared outside the try block; either the
    // dispatch or one of the handlers replaces it.
    Result<ToolResult> outcome = SkivError::other("no result");
    // Nothing a client sends may end the server: a handler that throws is
    // reported like any other internal failure.
    try {
        outcome = co_await tools::dispatch(ctx, call->name, std::move(arguments));
    } catch (const std::exception& e) {
        outcome = SkivError::other(e.what());
    } catch (...) {
        outcome = SkivError::other("unknown failure");
    }

    ToolResult result;
    if (outcome) {
        result = std::move(*outcome);
    } else {
        const std::string error = outcome.error().text();
        if (log::enabled(log::Level::Error, kTarget))
            log::error(kTarget, "Tool dispatch error", {{"tool", call->name}, {"error", error}});
        result = ToolResult::error("Internal error: " + error);
    }
    try {
        // The result is given up here so that its texts are moved into the value; a large reply is
        // not copied.
        co_return JsonRpcResponse::success(std::move(id), std::move(result).to_value());
    } catch (const std::exception& e) {
        co_return internal_error(std::move(id), e.what());
    }
}

// Both references are used after the coroutine has been suspended, so the caller must keep the
// context and the request alive until it has finished.
boost::asio::awaitable<std::optional<JsonRpcResponse>> handle_request(const ServerContext& ctx,
                                                                      const JsonRpcRequest& request) {
    const std::string& method = request.method;
    if (method == "initialize") {
        try {
            co_return JsonRpcResponse::success(request.id, InitializeResult::current().to_value());
        } catch (const std::exception& e) {
            co_return internal_error(request.id, e.what());
        }
    }
    if (method == "tools/list") {
        Json list = Json::array();
        for (const auto& tool : tools::all_tools()) list.push_back(tool.to_value());
        co_return JsonRpcResponse::success(request.id, Json{{"tools", std::move(list)}});
    }
    if (method == "tools/call") co_return co_await handle_tool_call(ctx, request.id, request.params);
    if (method == "notifications/initialized") {
        log::info(kTarget, "MCP client initialized");
        co_return std::nullopt;
    }
    // The id decides what happens to an unknown method: with one, the client gets error -32601;
    // without one, it is only logged, as a notification gets no answer.
    if (request.id) co_return JsonRpcResponse::failure(request.id, JsonRpcError::method_not_found(method));
    if (log::enabled(log::Level::Warn, kTarget)) log::warn(kTarget, "Unknown notification: " + method);
    co_return std::nullopt;
}

namespace {

// Reads, handles and answers requests one at a time until input ends.
boost::asio::awaitable<Result<void>> serve(const ServerContext& ctx, StdioTransport& transport) {
    for (;;) {
        // A read has four outcomes, handled in turn: a failure, the end of input, a response that
        // is already complete, and a request.
        auto message = co_await transport.read_message();
        if (!message) {
            if (log::enabled(log::Level::Error, kTarget))
                log::error(kTarget, "MCP server: failed to read message: " + message.error().text());
            if (transport.input_broken()) {
                // Standard input fails on every attempt: treat it as closed.
                log::info(kTarget, "MCP server: stdin closed, shutting down");
                co_return ok();
            }
            // A single failed read does not stop the server; the next message is tried.
            continue;
        }
        // The read worked but brought no message, which means the input has ended.
        if (!*message) {
            log::info(kTarget, "MCP server: stdin closed, shutting down");
            co_return ok();
        }
        // The transport can hand over a finished response instead of a request. It is written at
        // once and never reaches handle_request.
        if (const auto* owed = std::get_if<JsonRpcResponse>(&**message)) {
            SKIV_CO_TRY_VOID(co_await transport.write_message(*owed));
            continue;
        }
        // Refers into message, which lives until the end of this round and so outlasts the
        // handling below.
        const JsonRpcRequest& request = std::get<JsonRpcRequest>(**message);
        // The id may be as large as a request line: rendered only for a reader.
        if (log::enabled(log::Level::Debug, kTarget))
            log::debug(kTarget, "MCP request received", {{"method", request.method}, {"id", debug_id(request.id)}});
        const bool has_id = request.id.has_value();

        std::optional<JsonRpcResponse> response;
        try {
            response = co_await handle_request(ctx, request);
        } catch (const std::exception& e) {
            // Only an exhausted process gets here; answer rather than stop.
            if (has_id) response = internal_error(request.id, e.what());
        }
        // Without an id nothing is written, even if there is a response: a tools/list sent as a
        // notification is handled and its list dropped.
        if (!has_id || !response) continue;
        SKIV_CO_TRY_VOID(co_await transport.write_message(*response));
    }
}

}  // namespace

boost::asio::awaitable<Result<void>> run(std::filesystem::path workspace_root) {
    // Comes before the transport is made, so bad settings end the run before any input is read. It
    // also needs workspace_root, which the next statement moves away.
    SKIV_CO_TRY(MergedConfig config, load_config(workspace_root));
    const ServerContext ctx{std::move(workspace_root), std::move(config)};
    StdioTransport transport(co_await boost::asio::this_coro::executor);
    log::info(kTarget, "MCP server starting");
    // serve holds references to the context and the transport, which live in this coroutine;
    // awaiting it here keeps both alive until it is done.
    co_return co_await serve(ctx, transport);
}

}  // namespace skiv::mcp
