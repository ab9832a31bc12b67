// The one JSON type of the program. Ordered, so records are written with their keys in
// declared order, as the page and profile.json expect.
#pragma once
#include <nlohmann/json.hpp>

namespace nimbra {
using Json = nlohmann::ordered_json;
}
