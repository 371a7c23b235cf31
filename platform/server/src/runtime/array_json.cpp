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
#include "runtime/array_json.hpp"
#include "runtime/component_runtime.hpp"

#include "host_text.hpp"
#include "navo/in_vornak/json_text.hpp"
#include "utf8.hpp"

#include <boost/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cmath>
#include <cstdint>
#include <cstring>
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

std::string arrays_json(const std::vector<boost::shared_ptr<dzArray>>& arrays) {
    std::string out = "[";
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        if (i) out.push_back(',');
        try {
            if (!arrays[i]) throw std::invalid_argument("a null array");
            json_text::append(out, array_to_json(*arrays[i]));
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument("argument " + std::to_string(i) + ": " + e.what());
        }
    }
    out.push_back(']');
    return out;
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

// ---- the pass-through (array_json.hpp)

namespace navo {
namespace in_vornak {
namespace runtime {

namespace {

// Thrown by the scan for anything it leaves to the full parse.
struct Unsure {};

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// List levels within one value. The full parse allows 32 levels in all,
// and a value sits two deep (the object and the list of values).
constexpr int kMaxDepth = 28;

// What a value's lists are: where its elements sit, the length of the
// lists at each level, and the kind of its elements.
struct Shape {
    int leaf_depth = -1;
    std::size_t length[kMaxDepth] = {};
    bool length_known[kMaxDepth] = {};
    Leaf leaf = Leaf::None;
};

// One pass over a text. The list of values it is asked for goes out as a
// part of the input until something in it must change (whitespace, a
// number, a shape); from then on it is copied into `out` piece by piece.
class Scanner {
public:
    Scanner(boost::string_view text, std::string& out)
        : base_(text.data()), p_(text.data()), end_(text.data() + text.size()), out_(out) {
        // Runs of digits are then read without looking for the end: each
        // stops at a byte before it. No text taken ends in a digit.
        if (text.empty() || is_digit(text.back())) throw Unsure{};
    }

    char peek() const { return p_ < end_ ? *p_ : '\0'; }
    bool at_end() const { return p_ == end_; }
    void expect(char c) {
        if (peek() != c) throw Unsure{};
        ++p_;
    }

    void blanks() {
        if (p_ < end_ && is_blank(*p_)) skip_blanks();
    }

    // A key without escapes, which is all the keys looked for are.
    boost::string_view key() {
        expect('"');
        const char* from = p_;
        while (p_ < end_ && *p_ != '"') {
            if (*p_ == '\\' || static_cast<unsigned char>(*p_) < 0x20) throw Unsure{};
            ++p_;
        }
        expect('"');
        return boost::string_view(from, static_cast<std::size_t>(p_ - from - 1));
    }

    // A non-negative integer literal that fits an int.
    int count() {
        const char* from = p_;
        long long n = 0;
        while (p_ < end_ && is_digit(*p_) && p_ - from < 11) n = n * 10 + (*p_++ - '0');
        if (p_ == from || (*from == '0' && p_ - from > 1) || n > std::numeric_limits<int>::max()) throw Unsure{};
        if (p_ < end_ && (is_digit(*p_) || *p_ == '.' || *p_ == 'e' || *p_ == 'E')) throw Unsure{};
        return static_cast<int>(n);
    }

    // The items of a list whose '[' has been read, one `each` apiece, up to
    // and past its ']'.
    template <typename Each>
    void items(Each&& each) {
        blanks();
        if (peek() != ']') {
            for (;;) {
                each();
                blanks();
                const char c = peek();
                if (c == ']') break;
                if (c != ',') throw Unsure{};
                ++p_;
                blanks();
            }
        }
        ++p_;
    }

    // A list of array values, into `list`.
    void values(ListText& list) {
        region_ = p_;
        kept_ = p_;
        rewritten_ = false;
        out_.clear();
        expect('[');
        items([this] { value(); });
        list.elements = elements_;
        if (rewritten_) {
            out_.append(kept_, p_);
        } else {
            list.begin = static_cast<std::size_t>(region_ - base_);
            list.size = static_cast<std::size_t>(p_ - region_);
        }
        region_ = nullptr;
    }

private:
    __attribute__((noinline)) void skip_blanks() {
        const char* from = p_;
        do ++p_;
        while (p_ < end_ && is_blank(*p_));
        drop(from, p_);
    }

    // Past the digits at `q`, eight at a time while the text lasts.
    const char* skip_digits(const char* q) const {
        while (end_ - q >= 8) {
            std::uint64_t x;
            std::memcpy(&x, q, 8);
            // The high bit of each byte that is not '0'..'9'; below the
            // first such byte nothing carries or borrows.
            const std::uint64_t other =
                (x | (x + 0x4646464646464646ull) | (x - 0x3030303030303030ull)) & 0x8080808080808080ull;
            if (other) return q + (__builtin_ctzll(other) >> 3);
            q += 8;
        }
        while (is_digit(*q)) ++q;
        return q;
    }

    // Leaves out the input [from, to), which begins after what went out.
    void drop(const char* from, const char* to) {
        if (!region_) return;
        if (!rewritten_) {
            out_.reserve(static_cast<std::size_t>(end_ - region_));
            out_.assign(region_, from);
            rewritten_ = true;
        } else {
            out_.append(kept_, from);
        }
        kept_ = to;
    }

    // Where what the input holds up to `at` ends in the output.
    std::size_t output_at(const char* at) {
        if (!rewritten_) return static_cast<std::size_t>(at - region_);
        out_.append(kept_, at);
        kept_ = at;
        return out_.size();
    }

    void value() {
        const char* const start = p_;
        const std::size_t at = output_at(start);
        const char c = peek();
        if (c == '[') {
            Shape shape;
            list(0, shape);
            // Written as the server writes it: a 1 x n row as a flat list, a 1 x 1 array as a lone value.
            int strip = 0;
            if (shape.leaf_depth == 1 && shape.length[0] == 1) strip = 1;
            else if (shape.leaf_depth == 2 && shape.length[0] == 1) strip = shape.length[1] == 1 ? 2 : 1;
            if (strip) {
                drop(p_, p_);
                out_.erase(out_.size() - static_cast<std::size_t>(strip));
                out_.erase(at, static_cast<std::size_t>(strip));
            }
        } else if (c == '"') {
            string();
        } else if (c == 't' || c == 'f') {
            boolean();
            ++elements_;
        } else if (c == 'n') {
            literal("null", 4);
            drop(start, p_);
            out_ += "[]";
        } else {
            number();
            ++elements_;
        }
    }

    // The list at `depth` (0 for the value's own) and everything in it.
    void list(int depth, Shape& shape) {
        if (depth >= kMaxDepth || (shape.leaf_depth >= 0 && depth >= shape.leaf_depth)) throw Unsure{};
        ++p_;  // '['
        std::size_t n = 0;
        items([&] {
            if (peek() == '[') list(depth + 1, shape);
            else element(depth + 1, shape);
            ++n;
            if (shape.leaf == Leaf::Number && shape.leaf_depth == depth + 1) {
                // A run of numbers without blanks: most of a large array.
                while (end_ - p_ > 1 && *p_ == ',' && (is_digit(p_[1]) || p_[1] == '-')) {
                    ++p_;
                    number();
                    ++n;
                    ++elements_;
                }
            }
        });
        if (n == 0) {
            // An empty list holds the place of the elements' level.
            if (shape.leaf_depth < 0) shape.leaf_depth = depth + 1;
            else if (shape.leaf_depth != depth + 1) throw Unsure{};
        }
        if (!shape.length_known[depth]) {
            shape.length[depth] = n;
            shape.length_known[depth] = true;
        } else if (shape.length[depth] != n) {
            throw Unsure{};
        }
    }

    void element(int depth, Shape& shape) {
        if (shape.leaf_depth < 0) shape.leaf_depth = depth;
        else if (shape.leaf_depth != depth) throw Unsure{};
        ++elements_;
        const char c = peek();
        if (c == 't' || c == 'f') {
            if (shape.leaf == Leaf::Number) throw Unsure{};
            shape.leaf = Leaf::Boolean;
            boolean();
        } else {
            if (shape.leaf == Leaf::Boolean) throw Unsure{};
            shape.leaf = Leaf::Number;
            number();
        }
    }

    void literal(const char* word, std::size_t size) {
        if (static_cast<std::size_t>(end_ - p_) < size || std::memcmp(p_, word, size) != 0) throw Unsure{};
        p_ += size;
    }

    void boolean() {
        if (*p_ == 't') literal("true", 4);
        else literal("false", 5);
    }

    void number() {
#if defined(__SSE2__)
        if (end_ - p_ >= 32 && short_plain_number()) return;
#endif
        const char* const start = p_;
        const char* q = p_;
        const char* const e = end_;
        if (q < e && *q == '-') ++q;
        const char* const int_begin = q;
        if (q == e || !is_digit(*q)) throw Unsure{};
        if (*q == '0') ++q;
        else q = skip_digits(q + 1);
        const char* const int_end = q;
        const char* frac_begin = q;
        const char* frac_end = q;
        if (q < e && *q == '.') {
            frac_begin = ++q;
            q = skip_digits(q);
            if (q == frac_begin) throw Unsure{};
            frac_end = q;
        }
        bool kept;
        if (q < e && (*q == 'e' || *q == 'E')) {
            const bool lower = *q == 'e';
            ++q;
            const char sign = q < e && (*q == '+' || *q == '-') ? *q++ : '\0';
            const char* const exp_begin = q;
            while (q < e && is_digit(*q)) ++q;
            if (q == exp_begin) throw Unsure{};
            kept = lower && sign && exponent_kept(int_begin, int_end, frac_begin, frac_end, exp_begin, q, sign);
        } else {
            kept = plain_kept(int_begin, int_end, frac_begin, frac_end);
            if (!kept && frac_begin != frac_end && frac_end[-1] == '0') {
                // 2.50, 12.000, -0.0: without the fraction's trailing
                // zeros (and a point left bare), which is the double's
                // shortest text where that is in the server's form.
                const char* last = frac_end;
                while (last > frac_begin && last[-1] == '0') --last;
                const char* cut = last == frac_begin ? int_end : last;
                if (cut_is_shortest(int_begin, int_end, frac_begin, last)) {
                    p_ = q;
                    drop(cut, q);
                    return;
                }
            }
        }
        p_ = q;
        if (kept) return;
        const double d = json_text::read_number(json::string_view(start, static_cast<std::size_t>(q - start)));
        if (!std::isfinite(d)) throw Unsure{};
        drop(start, q);
        json_text::append_number(out_, d);
    }

#if defined(__SSE2__)
    // Which of the 16 bytes at `p` are digits, and which are points, a bit each.
    static void masks(const char* p, unsigned& digits, unsigned& points) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        digits = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)))));
        points = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('.'))));
    }

    // The usual number, -?d+(.d+)? within 32 bytes, read at once from masks
    // of its bytes: true when it was, and is kept as it is (plain_kept) or
    // with its fraction's trailing zeros cut. Anything else is left to
    // number()'s reading byte by byte. Where it ends depends on one count
    // of the masks alone; the checks of its form branch beside that.
    bool short_plain_number() {
        const char* const p = p_;
        unsigned d0, d1, p0, p1;
        masks(p, d0, p0);
        masks(p + 16, d1, p1);
        const std::uint64_t digits = d0 | static_cast<std::uint64_t>(d1) << 16;
        const std::uint64_t points = p0 | static_cast<std::uint64_t>(p1) << 16;
        const unsigned sign = *p == '-' ? 1u : 0u;
        const unsigned end = static_cast<unsigned>(__builtin_ctzll(~(digits | points | sign)));
        if (end >= 32 || p[end] == 'e' || p[end] == 'E') return false;
        const std::uint64_t point = points & ((std::uint64_t{1} << end) - 1);
        if (point & (point - 1)) return false;  // two points
        const char* const int_end = point ? p + __builtin_ctzll(point) : p + end;
        const char* const frac_begin = point ? int_end + 1 : int_end;
        const char* const frac_end = p + end;
        if (int_end == p + sign || (point && frac_begin == frac_end)) return false;
        if (p[sign] == '0' && int_end - p - sign > 1) return false;
        p_ = frac_end;
        if (frac_end != frac_begin && frac_end[-1] == '0') {
            // Trailing zeros are cut, as number() cuts them.
            const char* last = frac_end;
            while (last > frac_begin && last[-1] == '0') --last;
            if (cut_is_shortest(p + sign, int_end, frac_begin, last)) {
                drop(last == frac_begin ? int_end : last, frac_end);
                return true;
            }
        } else if (plain_kept(p + sign, int_end, frac_begin, frac_end)) {
            return true;
        }
        p_ = p;
        return false;
    }
#endif

    // Whether a number without exponent is laid out as the server writes
    // it (2.5, 100, 0.000001), in the range where that needs no exponent,
    // with at most 17 significant digits. Up to 15 of them, the text is
    // then the shortest that reads back to its double: two texts of 15
    // digits or fewer never read as the same double.
    static bool plain_kept(const char* int_begin, const char* int_end, const char* frac_begin, const char* frac_end) {
        if (frac_begin == frac_end) {
            if (*int_begin == '0') return true;  // 0 or -0
            if (int_end - int_begin > 21) return false;
            const char* last = int_end;
            while (last[-1] == '0') --last;
            return last - int_begin <= 17;
        }
        if (frac_end[-1] == '0') return false;
        if (*int_begin != '0') return (int_end - int_begin) + (frac_end - frac_begin) <= 17;
        const char* digits = frac_begin;
        while (*digits == '0') ++digits;
        return digits - frac_begin <= 5 && frac_end - digits <= 17;
    }

    // Whether a decimal cut of its trailing zeros is the shortest text of
    // its double: laid out as the server writes it, and with at most 15
    // significant digits.
    static bool cut_is_shortest(const char* int_begin, const char* int_end, const char* frac_begin,
                                const char* frac_end) {
        if (!plain_kept(int_begin, int_end, frac_begin, frac_end)) return false;
        const char* first = int_begin;
        while (first < int_end && *first == '0') ++first;
        if (first == int_end) {
            first = frac_begin;
            while (first < frac_end && *first == '0') ++first;
            return frac_end - first <= 15;
        }
        if (frac_begin != frac_end) return (int_end - first) + (frac_end - frac_begin) <= 15;
        const char* last = int_end;
        while (last > first && last[-1] == '0') --last;
        return last - first <= 15;
    }

    // The same for d[.ddd]e+x / e-x, which the server writes from 1e+21 up
    // and from 1e-7 down; kept only where the double is normal and finite.
    static bool exponent_kept(const char* int_begin, const char* int_end, const char* frac_begin,
                              const char* frac_end, const char* exp_begin, const char* exp_end, char sign) {
        if (int_end - int_begin != 1 || *int_begin == '0') return false;
        if (frac_begin != frac_end && (frac_end[-1] == '0' || frac_end - frac_begin > 16)) return false;
        if (exp_end - exp_begin > 3 || *exp_begin == '0') return false;
        int exponent = 0;
        for (const char* c = exp_begin; c < exp_end; ++c) exponent = exponent * 10 + (*c - '0');
        if (sign == '-') return exponent >= 7 && exponent <= 307;
        return exponent >= 21 && exponent <= 307;
    }

    // A lone string, escaped as the server escapes strings, of well-formed
    // UTF-8: a char array.
    void string() {
        ++p_;
        for (;;) {
            if (p_ == end_) throw Unsure{};
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return;
            }
            ++elements_;
            if (c == '\\') {
                escape();
            } else if (c < 0x20) {
                throw Unsure{};
            } else if (c < 0x80) {
                ++p_;
            } else {
                if (c >= 0xF0) ++elements_;  // beyond the BMP: a surrogate pair
                utf8();
            }
        }
    }

    void escape() {
        if (end_ - p_ < 2) throw Unsure{};
        switch (p_[1]) {
            case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
                p_ += 2;
                return;
            case 'u': break;
            default: throw Unsure{};
        }
        // \u00XX, lower case, only for the control characters without a
        // short escape.
        static const char hex[] = "0123456789abcdef";
        if (end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0' || (p_[4] != '0' && p_[4] != '1')) throw Unsure{};
        const char* digit = std::strchr(hex, p_[5]);
        if (!p_[5] || !digit) throw Unsure{};
        const int code = (p_[4] - '0') * 16 + static_cast<int>(digit - hex);
        if (code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t') throw Unsure{};
        p_ += 6;
    }

    // One well-formed UTF-8 sequence.
    void utf8() {
        const Utf8Piece piece = utf8_piece(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
        if (!piece.valid) throw Unsure{};
        p_ += piece.length;
    }

    const char* const base_;
    const char* p_;
    const char* const end_;
    std::string& out_;
    const char* region_ = nullptr;  // where the list being read begins
    const char* kept_ = nullptr;    // input from here on has not gone out yet
    bool rewritten_ = false;        // the list goes out in `out_`
    std::size_t elements_ = 0;
};

}  // namespace

bool scan_request_body(boost::string_view body, ListText& args, int& result_count) {
    args = ListText{};
    result_count = 1;
    try {
        Scanner s(body, args.rewritten);
        bool seen_args = false, seen_count = false;
        s.blanks();
        s.expect('{');
        s.blanks();
        if (s.peek() == '}') {
            s.expect('}');
        } else {
            for (;;) {
                const boost::string_view key = s.key();
                s.blanks();
                s.expect(':');
                s.blanks();
                if (key == "args" && !seen_args && s.peek() == '[') {
                    seen_args = true;
                    s.values(args);
                } else if (key == "resultCount" && !seen_count) {
                    seen_count = true;
                    result_count = s.count();
                } else {
                    throw Unsure{};
                }
                s.blanks();
                if (s.peek() == '}') break;
                s.expect(',');
                s.blanks();
            }
            s.expect('}');
        }
        s.blanks();
        if (!s.at_end()) throw Unsure{};
        if (!seen_args) args.rewritten = "[]";
        return true;
    } catch (const Unsure&) {
        return false;
    }
}

bool scan_answer_line(boost::string_view line, ListText& results) {
    results = ListText{};
    try {
        Scanner s(line, results.rewritten);
        s.blanks();
        s.expect('{');
        s.blanks();
        if (s.key() != "results") throw Unsure{};
        s.blanks();
        s.expect(':');
        s.blanks();
        s.values(results);
        s.blanks();
        s.expect('}');
        s.blanks();
        if (!s.at_end()) throw Unsure{};
        return true;
    } catch (const Unsure&) {
        return false;
    }
}

}  // namespace runtime
}  // namespace in_vornak
}  // namespace navo
