// A component's settings file: tarn-component.json at the root of its
// working directory, with component-wide values and per-function entries.
//
//   {
//     "callTimeoutSeconds": 60,
//     "environment": {"MODEL_DIR": "/srv/models"},
//     "functions": {
//       "infer":  {"callTimeoutSeconds": 180, "maxProcesses": 1, "maxRequestBytes": 16777216},
//       "lookup": {"maxProcesses": 16, "mode": "warm"}
//     }
//   }
//
// A function's value is its own entry's, else the component-wide one, else
// the runtime's default. Environment variables merge: the function's entry
// adds to (and overrides) the component's.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace navo {
namespace in_vornak {
namespace runtime {

constexpr const char* kSettingsFileName = "tarn-component.json";

// Learned tells warm from one-shot by behaviour; the others are declared.
enum class FunctionMode { learned, warm, one_shot };

// What the file says for one function, or for all; unset means "fall through".
struct FunctionSettings {
    std::optional<std::chrono::milliseconds> call_timeout;
    std::optional<std::size_t> max_processes;
    std::optional<std::size_t> queue_length;
    std::optional<std::size_t> max_request_bytes;
    std::optional<FunctionMode> mode;
    std::optional<std::chrono::milliseconds> idle_timeout;
    std::map<std::string, std::string> environment;
};

struct ComponentSettings {
    FunctionSettings component;                         // the top-level keys
    std::map<std::string, FunctionSettings> functions;  // "functions": per name
};

// The ranges a file may set; values outside are refused.
namespace setting_range {
constexpr std::chrono::milliseconds kMinTimeout{100};
constexpr std::chrono::milliseconds kMaxTimeout{std::chrono::hours(24)};
constexpr std::size_t kMaxProcesses = 256;
constexpr std::size_t kMaxQueueLength = 65536;
constexpr std::size_t kMinRequestBytes = 1024;
constexpr std::size_t kMaxRequestBytes = std::size_t(1) << 30;
constexpr std::size_t kMaxFileBytes = 1u << 20;
}  // namespace setting_range

// Reads the settings file of the component rooted at `working_directory`
// (absolute). No file means no settings. Throws std::invalid_argument naming
// the file, the key and the value, and what to do, for anything it cannot
// take: bad JSON, an unknown key, a wrong type, a value out of range, an
// entry for a function that `functions` does not list.
ComponentSettings read_component_settings(const std::string& working_directory,
                                          const std::vector<std::string>& functions);

// The same from the file's text; `file` names it in messages.
ComponentSettings parse_component_settings(const std::string& text, const std::string& file,
                                           const std::vector<std::string>& functions);

}  // namespace runtime
}  // namespace in_vornak
}  // namespace navo
