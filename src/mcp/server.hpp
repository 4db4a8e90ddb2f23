#pragma once
// The tool server: settings read once, then one request per input line.

#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "config/merged_config.hpp"
#include "error/result.hpp"
#include "infra/state/state_cache.hpp"
#include "mcp/protocol.hpp"

namespace skiv::mcp {

// What every tool call is given; built once at start and only read
// afterwards, apart from the state cache.
struct ServerContext {
    std::filesystem::path workspace_root;
    MergedConfig config;
    mutable StateCache state_cache{};

    // The workspace state for tools that only read it: parsed again only
    // when the file changed since the last call. Changes still go through
    // StateManager::update.
    Result<StateCache::Snapshot> load_state() const { return state_cache.get(workspace_root); }
};

// Serves standard input until it closes. Fails when the settings cannot be
// read or a response cannot be written.
boost::asio::awaitable<Result<void>> run(std::filesystem::path workspace_root);

// The response to one request; none for notifications/initialized and for
// unknown methods without an id.
boost::asio::awaitable<std::optional<JsonRpcResponse>> handle_request(const ServerContext& ctx,
                                                                      const JsonRpcRequest& request);

boost::asio::awaitable<JsonRpcResponse> handle_tool_call(const ServerContext& ctx, std::optional<Json> id,
                                                         std::optional<Json> params);

}  // namespace skiv::mcp
