/*
 * Turns JSON text into Boost.JSON values and back, taking over the reading and writing of numbers.
 * Parsing feeds the text through a basic_parser whose handler stacks finished pieces until one
 * value is left; fractions and exponents are read again from their own characters, so a double is
 * the nearest one to what was written. Writing walks a value recursively and appends compact text
 * to a string the caller owns. Both directions agree on doubles: a finite one is written with the
 * fewest digits that read back to it, negative zero included.
 */
#include "navo/in_vornak/json_text.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <boost/system/system_error.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace navo {
namespace in_vornak {
namespace json_text {

namespace json = boost::json;
using boost::system::error_code;

namespace {

// Whether a number that std::from_chars found out of range is too large
// (rather than too small): the power of ten of its first significant digit
// is positive. Out of range means beyond 1e308 or below 1e-324, so the sign
// of that power alone decides.
bool too_large(json::string_view text) {
    // A leading minus is skipped. For "123.4" the three whole digits raise power to 3 and the step
    // after the loop brings it to 2, as in 1.234e2; for "0.001" the fraction loop brings it to -3.
    std::size_t i = text.empty() || text[0] != '-' ? 0 : 1;
    long long power = 0;
    bool significant = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (text[i] != '0') significant = true;
        if (significant) ++power;  // digits before the point count from the first non-zero one
    }
    if (significant) --power;
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            // Once a non-zero digit has been seen, further fraction digits no longer move the
            // power.
            if (significant) continue;
            --power;
            if (text[i] != '0') significant = true;
        }
    }
    // The written exponent shifts the power found so far: "0.001e400" gives -3 + 400 = 397, too
    // large, while "1e-400" gives -400, too small.
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        // The parser bounds the exponent to an int, so this cannot overflow.
        power += std::strtoll(std::string(text.substr(i + 1)).c_str(), nullptr, 10);
    }
    return power > 0;
}

// Reads the whole of text as the nearest double. The fallback comes back when from_chars refuses
// the text or stops before its end. Out of range is answered here by sign and size: "1e400"
// becomes infinity, "-1e-400" becomes -0.0.
double correctly_rounded(json::string_view text, double fallback) {
    double d = 0;
    const char* const end = text.data() + text.size();
    // from_chars ignores the locale and needs no terminating zero, so it can read straight from
    // the view.
    const std::from_chars_result r = std::from_chars(text.data(), end, d);
    if (r.ec == std::errc() && r.ptr == end) return d;
    if (r.ec == std::errc::result_out_of_range) {
        const bool negative = !text.empty() && text[0] == '-';
        if (too_large(text))
            return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return negative ? -0.0 : 0.0;
    }
    return fallback;  // not reached for the text of a JSON number
}

// Boost.JSON's own value-building handler, except for numbers: those are
// read from their text, which arrives in pieces when the input does.
class Handler {
public:
    // basic_parser takes these four limits from its handler and reports an error when an object,
    // array, key or string grows past them.
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    // Holds finished values and keys until their container closes. It is public because parse must
    // reset it before the first event and release the result after the last.
    json::value_stack st;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { return true; }
    // The n keys and values of this object are the topmost entries by now, since children finish
    // before their parent; they are replaced by one object. Of duplicate keys the last one stays.
    bool on_object_end(std::size_t n, error_code&) {
        st.push_object(n);
        return true;
    }
    bool on_array_begin(error_code&) { return true; }
    bool on_array_end(std::size_t n, error_code&) {
        st.push_array(n);
        return true;
    }
    // Pieces of a key or string gather on the stack, and the closing push_key or push_string joins
    // them with its last piece.
    bool on_key_part(json::string_view s, std::size_t, error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, error_code&) {
        st.push_key(s);
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, error_code&) {
        st.push_string(s);
        return true;
    }
    bool on_number_part(json::string_view s, error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }
    // The text matters here just for the sign of zero: "0" stays an int64, while "-0" becomes a
    // double.
    bool on_int64(std::int64_t i, json::string_view s, error_code&) {
        const json::string_view text = whole(s);
        // "-0" is the only integer literal whose value an int64 cannot hold.
        if (i == 0 && !text.empty() && text[0] == '-') st.push_double(-0.0);
        else st.push_int64(i);
        // Cleared after the last use of text, which may be a view into this buffer.
        number_.clear();
        return true;
    }
    // The digits are exact already, so the text is not needed, but parts gathered for it must
    // still go or they would prefix the next number.
    bool on_uint64(std::uint64_t u, json::string_view, error_code&) {
        st.push_uint64(u);
        number_.clear();
        return true;
    }
    // The parser's own d serves just as the fallback. Integers too large for a uint64 arrive here
    // too.
    bool on_double(double d, json::string_view s, error_code&) {
        st.push_double(correctly_rounded(whole(s), d));
        number_.clear();
        return true;
    }
    bool on_bool(bool b, error_code&) {
        st.push_bool(b);
        return true;
    }
    bool on_null(error_code&) {
        st.push_null();
        return true;
    }
    bool on_comment_part(json::string_view, error_code&) { return true; }
    bool on_comment(json::string_view, error_code&) { return true; }

private:
    // Gives the full text of a number. One that came in a single piece is returned as a view of
    // the input without copying; otherwise the view is into number_ and holds until that is
    // changed or cleared.
    json::string_view whole(json::string_view last) {
        if (number_.empty()) return last;
        number_.append(last.data(), last.size());
        return number_;
    }

    std::string number_;
};

template <class Integer>
void append_integer(std::string& out, Integer i) {
    // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
    // room.
    char text[24];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, i);
    out.append(text, r.ptr);
}

}  // namespace

// Appends s as a quoted JSON string. Quotes, backslashes and control characters are escaped; other
// bytes, UTF-8 sequences among them, are copied unchanged and not checked.
void append_string(std::string& out, json::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[static_cast<unsigned char>(c) >> 4]);
                    out.push_back(hex[static_cast<unsigned char>(c) & 15]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

// Parses exactly one value. On failure the result is a JSON null, which the text "null" yields as
// well, so callers must look at ec.
json::value parse(json::string_view text, error_code& ec, std::size_t& used) {
    json::basic_parser<Handler> p(json::parse_options{});
    p.handler().st.reset();
    // Passing false says that no more input follows, so a text that ends early is an error. The
    // parser stops without an error at anything behind the value, hence the check on used below.
    used = p.write_some(false, text.data(), text.size(), ec);
    if (!ec && used < text.size()) ec = json::error::extra_data;
    if (ec) return nullptr;
    return p.handler().st.release();
}

json::value parse(json::string_view text, error_code& ec) {
    std::size_t used = 0;
    return parse(text, ec, used);
}

json::value parse(json::string_view text) {
    error_code ec;
    json::value v = parse(text, ec);
    if (ec) throw boost::system::system_error(ec);
    return v;
}

// Text that is not wholly a number gives 0.0, as "12abc" does; out of range gives infinity or a
// signed zero.
double read_number(json::string_view text) { return correctly_rounded(text, 0.0); }

// Appends d in the layout JavaScript uses for numbers, apart from negative zero, which keeps its
// sign. JSON has no infinity or NaN, so those become null.
void append_number(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    if (d == 0) {
        out += std::signbit(d) ? "-0" : "0";
        return;
    }
    // The shortest digits that read back to d, as d.ddde[+-]x.
    char sci[32];
    // At most 17 digits are ever needed, so the longest result, sign and three-digit exponent
    // included, is 24 characters and fits; so do the digits in the array below.
    const std::to_chars_result r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    const char* p = sci;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    char digits[20];
    int k = 0;
    for (; p < r.ptr && *p != 'e'; ++p)
        if (*p != '.') digits[k++] = *p;
    int exponent = 0;
    // p stands on the 'e'. from_chars refuses a plus sign, so that is stepped over, while a minus
    // is left for it to read.
    std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exponent);
    const int n = exponent + 1;  // d = 0.digits x 10^n

    // Whole numbers up to 21 digits: 1500 has digits "15" and n = 4, so two zeros follow.
    if (k <= n && n <= 21) {
        out.append(digits, k);
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        // The point falls inside the digits: "12345" with n = 3 gives 123.45.
        out.append(digits, n);
        out.push_back('.');
        out.append(digits + n, k - n);
    } else if (-6 < n && n <= 0) {
        // Small fractions: 0.00125 has digits "125" and n = -2, so two zeros come after the point.
        // The smallest n here is -5, as for 0.000001.
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out.append(digits, k);
    } else {
        // The rest take an exponent without padding: 1e-7 has n = -6 and is written 1e-7, and
        // 1.5e21 has n = 22 and is written 1.5e+21.
        out.push_back(digits[0]);
        if (k > 1) {
            out.push_back('.');
            out.append(digits + 1, k - 1);
        }
        out.push_back('e');
        out.push_back(n - 1 < 0 ? '-' : '+');
        append_integer(out, std::abs(n - 1));
    }
}

std::string number(double d) {
    std::string out;
    append_number(out, d);
    return out;
}

// Calls itself for nested values, so stack use grows with their depth. Integers are written
// exactly, without passing through a double. A double with a whole value, such as 5.0, is written
// as 5 and parses back as an integer.
void append(std::string& out, const json::value& value) {
    switch (value.kind()) {
        case json::kind::null: out += "null"; return;
        case json::kind::bool_: out += value.get_bool() ? "true" : "false"; return;
        case json::kind::int64: append_integer(out, value.get_int64()); return;
        case json::kind::uint64: append_integer(out, value.get_uint64()); return;
        case json::kind::double_: append_number(out, value.get_double()); return;
        case json::kind::string: append_string(out, value.get_string()); return;
        case json::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const json::value& e : value.get_array()) {
                if (!first) out.push_back(',');
                first = false;
                append(out, e);
            }
            out.push_back(']');
            return;
        }
        case json::kind::object: {
            out.push_back('{');
            bool first = true;
            for (const json::key_value_pair& kv : value.get_object()) {
                if (!first) out.push_back(',');
                first = false;
                append_string(out, kv.key());
                out.push_back(':');
                append(out, kv.value());
            }
            out.push_back('}');
            return;
        }
    }
}

std::string write(const json::value& value) {
    std::string out;
    append(out, value);
    return out;
}

}  // namespace json_text
}  // namespace in_vornak
}  // namespace navo
