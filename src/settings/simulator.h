// The two simulators the launcher knows.
#pragma once

#include <optional>
#include <string_view>

namespace veltaris {

enum class SimulatorId { classic, next };

constexpr std::string_view to_string(SimulatorId s) { return s == SimulatorId::classic ? "classic" : "next"; }

// Exact, lower-case spelling only.
constexpr std::optional<SimulatorId> parse_simulator(std::string_view s) {
    if (s == "classic") return SimulatorId::classic;
    if (s == "next") return SimulatorId::next;
    return std::nullopt;
}

constexpr SimulatorId other(SimulatorId s) { return s == SimulatorId::classic ? SimulatorId::next : SimulatorId::classic; }

}  // namespace veltaris
