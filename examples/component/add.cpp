// Adds its arguments elementwise, and keeps reading requests: one process
// serves every call. Scalars are broadcast; lists must agree in shape. A sum
// beyond the range of a double is an error, since JSON has no infinity.
//   {"function":"add","args":[[1,2,3],10],"resultCount":1} -> {"results":[[11,12,13]]}
// Numbers are read correctly rounded and written in their shortest form
// (json_text), so a value passed through comes back bit for bit.
#include "navo/in_vornak/json_text.hpp"

#include <boost/json.hpp>

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>

namespace json = boost::json;
namespace json_text = navo::in_vornak::json_text;

namespace {

json::value add(const json::value& a, const json::value& b) {
    if (a.is_number() && b.is_number()) {
        const double sum = a.to_number<double>() + b.to_number<double>();
        if (!std::isfinite(sum)) throw std::overflow_error("the sum is beyond the range of a double");
        return sum;
    }
    if (a.is_array() && b.is_number()) {
        json::array out;
        for (const json::value& x : a.get_array()) out.push_back(add(x, b));
        return out;
    }
    if (a.is_number() && b.is_array()) return add(b, a);
    if (a.is_array() && b.is_array()) {
        const json::array& x = a.get_array();
        const json::array& y = b.get_array();
        if (x.size() != y.size()) throw std::invalid_argument("arguments differ in size");
        json::array out;
        for (std::size_t i = 0; i < x.size(); ++i) out.push_back(add(x[i], y[i]));
        return out;
    }
    throw std::invalid_argument("arguments must be numbers or lists of numbers");
}

json::value error(const std::string& message) {
    return json::object{
        {"error", json::object{{"identifier", "example:add"},
                               {"message", message},
                               {"stack", json::array{json::object{{"file", "add.cpp"}, {"name", "add"}, {"line", 14}}}}}}};
}

}  // namespace

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        json::value answer;
        try {
            const json::value request = json_text::parse(line);
            const json::array& args = request.at("args").as_array();
            // -0 is the identity of addition: a lone argument comes back as it was, -0 included.
            json::value sum = args.empty() ? json::value(0) : json::value(-0.0);
            for (const json::value& a : args) sum = add(sum, a);
            answer = json::object{{"results", json::array{sum}}};
        } catch (const std::exception& e) {
            answer = error(e.what());
        }
        std::cout << json_text::write(answer) << '\n' << std::flush;
    }
    return 0;
}
