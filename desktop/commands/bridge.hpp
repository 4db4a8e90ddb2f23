#pragma once
// The interface's named commands: found by exact name, arguments decoded
// before any body runs, each body a coroutine answering a JSON value or an
// error text.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace skiv::desktop {

struct Holders;  // the three holders and the AppHandle
// The value as rendered JSON ("null" when none), or the error text.
struct Answer {
    bool ok = false;
    std::string value = "null";
    std::string error;
};

bool is_command(std::string_view name);  // exact, case-sensitive

// Runs the command `name` with the argument object `args` (keys in lower
// camel case). An unknown name, a missing required argument or one of the
// wrong JSON type is refused with a text naming it, and no body runs.
boost::asio::awaitable<Answer> call_command(std::shared_ptr<Holders> holders, std::string name, nlohmann::json args);

}  // namespace skiv::desktop
