/*
 * Holds the target names that log calls such as log::warn take first, telling which part of the
 * backend wrote a message; as inline constants they may be included in many source files.
 */
#pragma once
// Log targets and limits shared across the desktop backend.

#include <chrono>
#include <string_view>

namespace skiv::desktop {

inline constexpr std::string_view kLogRegistry = "skiv_app_lib::registry";
inline constexpr std::string_view kLogTabs = "skiv_app_lib::tabs_file";
inline constexpr std::string_view kLogMcp = "skiv_app_lib::mcp_registration";
inline constexpr std::string_view kLogStartup = "skiv_app_lib::startup";
inline constexpr std::string_view kLogCommands = "skiv_app_lib::commands";
inline constexpr std::string_view kLogPolling = "skiv_app_lib::state_polling";
inline constexpr std::string_view kLogEvents = "skiv_app_lib::events";

}  // namespace skiv::desktop
