// JSON values and host arrays.
//
// Shapes: a lone value is 1 x 1, a flat list of n values is 1 x n, and
// deeper nesting gives one dimension per level, outermost first, so
// [[1,2],[3,4]] is 2 x 2 and [[[1]]] is 1 x 1 x 1. [] is the empty 0 x 0
// double array; [[],[]] is 2 x 0. Element order is row-major, the order in
// which nested lists read.
//
// JSON has no literal for NaN or the infinities, so neither direction
// carries them: a non-finite double (as written, or a literal such as 1e400
// that overflows when read) is refused with "not a finite number", and so
// is a null inside a list, which could only stand for one. The numbers of a
// value are as json_text read them (correctly rounded) and are written by it
// (shortest form), so a double survives the trip bit for bit.
#include "runtime/component_runtime.hpp"

#include "host_text.hpp"
#include "navo/in_vornak/json_text.hpp"

#include <boost/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace navo {
namespace in_vornak {
namespace runtime {

namespace json = boost::json;

namespace {

[[noreturn]] void reject(const std::string& why) {
    throw std::invalid_argument("JSON value is not an array: " + why);
}

double finite(double d) {
    if (!std::isfinite(d)) throw std::invalid_argument(std::string("not a finite number (") +
                                                       (std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf") + ")");
    return d;
}

enum class Leaf { None, Number, Boolean };

struct Collector {
    std::vector<std::size_t> dims;
    Leaf leaf = Leaf::None;
    std::vector<double> numbers;
    std::vector<bool> booleans;

    void add_leaf(const json::value& v, std::size_t depth) {
        switch (v.kind()) {
            case json::kind::double_:
            case json::kind::int64:
            case json::kind::uint64:
                if (leaf == Leaf::Boolean) reject("list mixes booleans with numbers");
                leaf = Leaf::Number;
                numbers.push_back(finite(v.to_number<double>()));
                return;
            case json::kind::null:
                reject("a null inside a list");
            case json::kind::bool_:
                if (leaf == Leaf::Number) reject("list mixes booleans with numbers");
                leaf = Leaf::Boolean;
                booleans.push_back(v.get_bool());
                return;
            case json::kind::array:
                reject("ragged nesting: a list at depth " + std::to_string(depth) + " where a value was expected");
            case json::kind::string:
                reject("a string inside a list");
            case json::kind::object:
                reject("an object inside a list");
        }
    }

    void walk(const json::value& v, std::size_t depth) {
        if (depth == dims.size()) {
            add_leaf(v, depth);
            return;
        }
        if (!v.is_array())
            reject("ragged nesting: a value at depth " + std::to_string(depth) + " where a list was expected");
        const json::array& a = v.get_array();
        if (a.size() != dims[depth])
            reject("ragged nesting: lists at depth " + std::to_string(depth) + " have lengths " +
                   std::to_string(dims[depth]) + " and " + std::to_string(a.size()));
        for (const json::value& e : a) walk(e, depth + 1);
    }
};

boost::shared_ptr<dzArray> from_list(const json::value& v) {
    Collector c;
    for (const json::value* p = &v; p->is_array();) {
        const json::array& a = p->get_array();
        c.dims.push_back(a.size());
        if (a.empty()) break;
        p = &a[0];
    }
    c.walk(v, 0);
    std::vector<std::size_t> dims = std::move(c.dims);
    if (dims.size() == 1) dims = dims[0] == 0 ? std::vector<std::size_t>{0, 0} : std::vector<std::size_t>{1, dims[0]};
    if (c.leaf == Leaf::Boolean) return dzArray::makeLogical(std::move(dims), c.booleans);
    return dzArray::makeDouble(std::move(dims), c.numbers);
}

json::value number_to_json(double d) { return finite(d); }

json::value element_to_json(const dzArray& a, std::size_t i) {
    if (a.classId() == dzClass::Logical) return a.logicalAt(i);
    return number_to_json(a.doubleAt(i));
}

std::size_t stride_after(const std::vector<std::size_t>& dims, std::size_t depth) {
    std::size_t n = 1;
    for (std::size_t k = depth + 1; k < dims.size(); ++k) n *= dims[k];
    return n;
}

// Nested lists of dims[depth..]; char arrays end in row strings.
json::value nested(const dzArray& a, const std::u16string* chars, const std::vector<std::size_t>& dims,
                   std::size_t depth, std::size_t offset) {
    const std::size_t stride = stride_after(dims, depth);
    if (chars && depth + 1 == dims.size()) return json::string(to_utf8(chars->substr(offset, dims[depth])));
    json::array out;
    out.reserve(dims[depth]);
    for (std::size_t k = 0; k < dims[depth]; ++k) {
        if (depth + 1 == dims.size())
            out.push_back(element_to_json(a, offset + k));
        else
            out.push_back(nested(a, chars, dims, depth + 1, offset + k * stride));
    }
    return out;
}

}  // namespace

boost::shared_ptr<dzArray> array_from_json(const json::value& value) {
    switch (value.kind()) {
        case json::kind::null: return dzArray::makeEmpty();
        case json::kind::double_:
        case json::kind::int64:
        case json::kind::uint64: return dzArray::makeScalar(finite(value.to_number<double>()));
        case json::kind::bool_: return dzArray::makeLogical({1, 1}, {value.get_bool()});
        case json::kind::string: {
            const json::string& s = value.get_string();
            return dzArray::makeChar(std::string(s.data(), s.size()));
        }
        case json::kind::array: return from_list(value);
        case json::kind::object: break;
    }
    reject("an object");
}

json::value array_to_json(const dzArray& array) {
    std::vector<std::size_t> dims = array.dims();
    if (dims.empty()) dims = {1, 1};
    const bool row = dims.size() == 1 || (dims.size() == 2 && dims[0] == 1);

    if (array.classId() == dzClass::Char) {
        const std::u16string chars = array.chars();
        if (row || (dims.size() == 2 && dims[0] == 0))
            return json::string(to_utf8(chars));
        return nested(array, &chars, dims, 0, 0);
    }
    if (dims.size() <= 2 && array.numberOfElements() == 1 && dims[0] == 1) return element_to_json(array, 0);
    if (row) {
        const std::size_t n = array.numberOfElements();
        json::array out;
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) out.push_back(element_to_json(array, i));
        return out;
    }
    return nested(array, nullptr, dims, 0, 0);
}

json::value error_to_json(const ErrorInfo& error) {
    json::array stack;
    stack.reserve(error.stack.size());
    for (const ErrorInfo::StackFrame& f : error.stack)
        stack.push_back(json::object{{"file", f.file}, {"name", f.name}, {"line", f.line}});
    return json::object{{"identifier", error.identifier}, {"message", error.message}, {"stack", std::move(stack)}};
}

namespace {

std::string text_field(const json::object& o, const char* key) {
    const json::value* v = o.if_contains(key);
    if (!v) return {};
    if (const json::string* s = v->if_string()) return std::string(s->data(), s->size());
    if (v->is_null()) return {};
    return json_text::write(*v);
}

std::int32_t line_field(const json::object& o) {
    const json::value* v = o.if_contains("line");
    if (!v || !v->is_number()) return 0;
    const double d = v->to_number<double>();
    if (!(d >= std::numeric_limits<std::int32_t>::min() && d <= std::numeric_limits<std::int32_t>::max())) return 0;
    return static_cast<std::int32_t>(d);
}

}  // namespace

ErrorInfo error_from_json(const json::value& value) {
    ErrorInfo error;
    if (const json::string* s = value.if_string()) {
        error.message.assign(s->data(), s->size());
        return error;
    }
    const json::object* o = value.if_object();
    if (!o) return error;
    error.identifier = text_field(*o, "identifier");
    error.message = text_field(*o, "message");
    const json::value* stack = o->if_contains("stack");
    if (stack && stack->is_array()) {
        for (const json::value& f : stack->get_array()) {
            const json::object* fo = f.if_object();
            if (!fo) continue;
            ErrorInfo::StackFrame frame;
            frame.file = text_field(*fo, "file");
            frame.name = text_field(*fo, "name");
            frame.line = line_field(*fo);
            error.stack.push_back(std::move(frame));
        }
    }
    return error;
}

}  // namespace runtime
}  // namespace in_vornak
}  // namespace navo
