// The newline-delimited JSON a function process reads and writes: one
// request line per call, one answer line back.
#pragma once

#include "runtime/component_runtime.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace navo {
namespace in_vornak {
namespace runtime {

// {"function":..,"args":[..],"resultCount":n} and its newline. Throws
// std::invalid_argument naming the argument that has no JSON form.
std::string request_line(const std::string& function, const std::vector<boost::shared_ptr<dzArray>>& args,
                         int result_count);
// The same with the arguments' JSON list as it goes in (array_json.hpp).
std::string request_line(const std::string& function, boost::string_view args_json, int result_count);

// An answer line read: the results or the function's own error in
// `result`, or, when the line is no answer at all, why in `problem`.
// Results the pass-through takes are text (CallResult::text), with a copy
// of the line; others are arrays.
struct Answer {
    CallResult result;
    std::string problem;
};
Answer parse_answer(const std::string& line);
// The same, but text results keep `line` itself, which is left empty then.
Answer take_answer(std::string& line);

// Moves the first line with more than blanks out of `buffer` into `line`,
// dropping blank lines before it. `scanned` says how much of the buffer is
// known to hold no newline, and is kept up to date.
bool take_line(std::string& buffer, std::size_t& scanned, std::string& line);

// Only whitespace: what may stand between answers.
bool blank(std::string_view text);
// Starts as an answer does, with a JSON object; a fresh process's other
// lines before its first answer are its banner.
bool opens_object(std::string_view line);

}  // namespace runtime
}  // namespace in_vornak
}  // namespace navo
