/*
 * Stores a typed array as raw bytes plus dimensions, and converts between that form and C++
 * values. The make functions lay their values out as bytes and pass them to the one constructor,
 * which refuses a byte count that disagrees with the dimensions. The typed readers rely on that
 * check: they test the class, then the index where they take one, and copy values back out. Text
 * is held as UTF-16 units and converted at the edges.
 */
#include "dz_array.hpp"
#include "host_text.hpp"

#include <boost/make_shared.hpp>

#include <cstring>
#include <stdexcept>

namespace {

std::size_t elementSizeOf(dzClass cls) {
    switch (cls) {
        case dzClass::Double: return sizeof(double);
        case dzClass::Logical: return 1;
        case dzClass::Char: return sizeof(char16_t);
    }
    throw std::invalid_argument("unknown array class");
}

// The product starts at 1, so an empty dimension list counts as one element, while any zero
// dimension gives none: {2, 3} is 6, {0, 0} is 0.
std::size_t product(const std::vector<std::size_t>& dims) {
    std::size_t n = 1;
    for (std::size_t d : dims) n *= d;
    return n;
}

}  // namespace

dzArray::dzArray(dzClass cls, std::vector<std::size_t> dims, std::vector<std::uint8_t> data)
    : cls_(cls), dims_(std::move(dims)), data_(std::move(data)) {
    // Checks the members, since the parameters have been moved from. A 2 by 3 double array must
    // bring 6 * 8 = 48 bytes; an unknown class throws from elementSizeOf.
    if (data_.size() != product(dims_) * elementSizeOf(cls_))
        throw std::invalid_argument("array data does not match its dimensions");
}

boost::shared_ptr<dzArray> dzArray::makeDouble(std::vector<std::size_t> dims, const std::vector<double>& values) {
    std::vector<std::uint8_t> bytes(values.size() * sizeof(double));
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return boost::make_shared<dzArray>(dzClass::Double, std::move(dims), std::move(bytes));
}

boost::shared_ptr<dzArray> dzArray::makeScalar(double value) { return makeDouble({1, 1}, {value}); }

boost::shared_ptr<dzArray> dzArray::makeLogical(std::vector<std::size_t> dims, const std::vector<bool>& values) {
    // std::vector<bool> need not store its elements as separate bytes, so they are widened one by
    // one to a byte of 0 or 1.
    std::vector<std::uint8_t> bytes(values.begin(), values.end());
    return boost::make_shared<dzArray>(dzClass::Logical, std::move(dims), std::move(bytes));
}

boost::shared_ptr<dzArray> dzArray::makeChar(const std::string& utf8) {
    std::u16string units = to_ustring(utf8);
    std::vector<std::uint8_t> bytes(units.size() * sizeof(char16_t));
    if (!units.empty()) std::memcpy(bytes.data(), units.data(), bytes.size());
    // The length counts UTF-16 units, not characters: a character beyond U+FFFF makes a 1 by 2
    // array, and empty text a 1 by 0 one.
    return boost::make_shared<dzArray>(dzClass::Char, std::vector<std::size_t>{1, units.size()}, std::move(bytes));
}

boost::shared_ptr<dzArray> dzArray::makeEmpty() { return makeDouble({0, 0}, {}); }

const char* dzArray::className() const {
    switch (cls_) {
        case dzClass::Double: return "double";
        case dzClass::Logical: return "logical";
        case dzClass::Char: return "char";
    }
    return "unknown";
}

std::size_t dzArray::numberOfElements() const { return product(dims_); }

std::size_t dzArray::elementSize() const { return elementSizeOf(cls_); }

double dzArray::doubleAt(std::size_t i) const {
    if (cls_ != dzClass::Double) throw std::logic_error("array is not double");
    if (i >= numberOfElements()) throw std::out_of_range("array index out of range");
    double v;
    // Copied rather than read through a cast pointer, which would break the aliasing rules for a
    // byte buffer.
    std::memcpy(&v, data_.data() + i * sizeof(double), sizeof(double));
    return v;
}

bool dzArray::logicalAt(std::size_t i) const {
    if (cls_ != dzClass::Logical) throw std::logic_error("array is not logical");
    if (i >= numberOfElements()) throw std::out_of_range("array index out of range");
    return data_[i] != 0;
}

std::u16string dzArray::chars() const {
    if (cls_ != dzClass::Char) throw std::logic_error("array is not char");
    std::u16string out(data_.size() / sizeof(char16_t), u'\0');
    if (!out.empty()) std::memcpy(&out[0], data_.data(), data_.size());
    return out;
}

std::string dzArray::charsUtf8() const { return to_utf8(chars()); }

// Returns 0 on success; on a null argument returns -1 and writes nothing.
int dzGetNumberOfBytes(const dzArray* array, std::size_t* bytes) {
    if (array == nullptr || bytes == nullptr) return -1;
    *bytes = array->numberOfBytes();
    return 0;
}
