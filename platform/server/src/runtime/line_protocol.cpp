#include "runtime/line_protocol.hpp"

#include "navo/in_vornak/json_text.hpp"

#include <boost/json.hpp>

#include <stdexcept>

namespace navo {
namespace in_vornak {
namespace runtime {

namespace json = boost::json;

std::string request_line(const std::string& function, const std::vector<boost::shared_ptr<dzArray>>& args,
                         int result_count) {
    json::array list;
    list.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        try {
            if (!args[i]) throw std::invalid_argument("a null array");
            list.push_back(array_to_json(*args[i]));
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument("argument " + std::to_string(i) + ": " + e.what());
        }
    }
    std::string line =
        json_text::write(json::object{{"function", function}, {"args", std::move(list)}, {"resultCount", result_count}});
    line.push_back('\n');
    return line;
}

Answer parse_answer(const std::string& line) {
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
    if (error && !error->is_null()) {
        if (!error->is_object() && !error->is_string()) return bad("\"error\" is neither an object nor a string");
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
            a.result.results.clear();
            return bad("result " + std::to_string(k) + ": " + e.what());
        }
        ++k;
    }
    return a;
}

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

bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace runtime
}  // namespace in_vornak
}  // namespace navo
