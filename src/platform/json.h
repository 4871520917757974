// The launcher's one JSON value type: objects keep their members in the order they were
// written or read, so documents the launcher writes read the same as the ones it was given.
#pragma once

#include <nlohmann/json.hpp>

namespace veltaris {

using Json = nlohmann::ordered_json;

}  // namespace veltaris
