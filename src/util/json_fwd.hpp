#pragma once
// Cheap include for headers that only name JSON values.
#include <nlohmann/json_fwd.hpp>

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
