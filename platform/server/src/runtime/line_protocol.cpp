/*
 * Writes calls to a worker process as single lines of JSON and reads its answer lines back.
 * Incoming bytes pass through take_line, which cuts off one line at a time. An answer line first
 * goes to scan_answer_line; when that accepts it, the results stay as text and result_arrays
 * converts them on request. Otherwise parse_fully builds the arrays or fills in `problem`.
 */
#include "runtime/line_protocol.hpp"

#include "navo/in_vornak/json_text.hpp"

#include <boost/json.hpp>

#include <stdexcept>

namespace navo {
namespace in_vornak {
namespace runtime {

namespace json = boost::json;

namespace {

void finish_request_line(std::string& line, int result_count) {
    line += ",\"resultCount\":";
    line += std::to_string(result_count);
    line += "}\n";
}

// The whole reading of an answer line, into host arrays.
Answer parse_fully(const std::string& line) {
    Answer a;
    auto bad = [&a](std::string why) {
        a.problem = std::move(why);
        return a;
    };
    boost::system::error_code ec;
    json::value v = json_text::parse(line, ec);
    if (ec) return bad("not JSON: " + ec.message());
    json::object* o = v.if_object();
    if (!o) return bad("not a JSON object");
    const json::value* error = o->if_contains("error");
    // A null "error" counts as none; any other takes precedence over "results".
    if (error && !error->is_null()) {
        if (!error->is_object() && !error->is_string()) return bad("\"error\" is neither an object nor a string");
        // An error the function reports is still a valid answer, so `problem` stays empty.
        a.result.http_status = 500;
        a.result.error = error_from_json(*error);
        return a;
    }
    const json::value* results = o->if_contains("results");
    if (!results) return bad("neither \"results\" nor \"error\"");
    if (!results->is_array()) return bad("\"results\" is not a list");
    a.result.results.reserve(results->get_array().size());
    std::size_t k = 0;
    for (const json::value& item : results->get_array()) {
        try {
            a.result.results.push_back(array_from_json(item));
        } catch (const std::invalid_argument& e) {
            // Drops the arrays converted before the bad one, so a problem never comes with partial
            // results.
            a.result.results.clear();
            return bad("result " + std::to_string(k) + ": " + e.what());
        }
        ++k;
    }
    return a;
}

}  // namespace

std::string request_line(const std::string& function, const std::vector<boost::shared_ptr<dzArray>>& args,
                         int result_count) {
    return request_line(function, arrays_json(args), result_count);
}

std::string request_line(const std::string& function, boost::string_view args_json, int result_count) {
    std::string line;
    // The fixed text and the name's quotes take 39 bytes, leaving 9 for the count; escapes in the
    // name may still grow the string.
    line.reserve(function.size() + args_json.size() + 48);
    line += "{\"function\":";
    json_text::append_string(line, function);
    line += ",\"args\":";
    // Goes in unchecked, so it must already be JSON text without a raw newline.
    line.append(args_json.data(), args_json.size());
    finish_request_line(line, result_count);
    return line;
}

Answer parse_answer(const std::string& line) {
    Answer a;
    ListText list;
    if (!scan_answer_line(line, list)) return parse_fully(line);
    a.result.text = ResultsText{line, std::move(list)};
    return a;
}

// Like parse_answer, but moves the line into the result and leaves it empty; on the parse_fully
// path the line is untouched.
Answer take_answer(std::string& line) {
    Answer a;
    ListText list;
    if (!scan_answer_line(line, list)) return parse_fully(line);
    a.result.text = ResultsText{std::move(line), std::move(list)};
    line.clear();
    return a;
}

std::vector<boost::shared_ptr<dzArray>> result_arrays(const ResultsText& text) {
    return parse_fully(text.line).result.results;
}

// `scanned` is the length already searched without finding a newline, so between calls the buffer
// may only grow at its end. Blank lines are dropped: "\n{}\nab" gives "{}" and leaves "ab"; the
// next call returns false with `scanned` at 2.
bool take_line(std::string& buffer, std::size_t& scanned, std::string& line) {
    for (std::size_t nl; (nl = buffer.find('\n', scanned)) != std::string::npos;) {
        line.assign(buffer, 0, nl);
        buffer.erase(0, nl + 1);
        scanned = 0;
        if (line.find_first_not_of(" \t\r") != std::string::npos) return true;
    }
    scanned = buffer.size();
    return false;
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Looks only at the first character past the blanks, so "{oops" passes and is left for the parser
// to refuse.
bool opens_object(std::string_view line) {
    const std::size_t first = line.find_first_not_of(" \t\r");
    return first != std::string_view::npos && line[first] == '{';
}

}  // namespace runtime
}  // namespace in_vornak
}  // namespace navo
