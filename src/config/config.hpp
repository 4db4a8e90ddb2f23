#pragma once
// The settings: records, loading, saving and their TOML and JSON forms.

#include "config/config_json.hpp"
#include "config/global_config.hpp"
#include "config/global_dir.hpp"
#include "config/load_config.hpp"
#include "config/merged_config.hpp"
#include "config/save_config.hpp"
#include "config/workspace_config.hpp"
