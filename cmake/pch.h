// Precompiled for every target. Keep it to stable, heavy library headers.
#pragma once
#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
