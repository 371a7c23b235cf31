// The host's array type: a typed, dimensioned block of element data.
// Free of JNI so the server library can build and read arrays too.
#pragma once

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class dzClass : int {
    Double = 0,   // 8-byte IEEE doubles
    Logical = 1,  // 1 byte per element, 0 or 1
    Char = 2,     // UTF-16 code units, 2 bytes per element
};

// Elements are stored in row-major order (last dimension varies fastest),
// which is how nested JSON arrays read.
class dzArray {
public:
    dzArray(dzClass cls, std::vector<std::size_t> dims, std::vector<std::uint8_t> data);

    static boost::shared_ptr<dzArray> makeDouble(std::vector<std::size_t> dims,
                                                 const std::vector<double>& values);
    static boost::shared_ptr<dzArray> makeScalar(double value);
    static boost::shared_ptr<dzArray> makeLogical(std::vector<std::size_t> dims,
                                                  const std::vector<bool>& values);
    // A 1 x n char row from UTF-8 text.
    static boost::shared_ptr<dzArray> makeChar(const std::string& utf8);
    // The empty 0 x 0 double array.
    static boost::shared_ptr<dzArray> makeEmpty();

    dzClass classId() const { return cls_; }
    const char* className() const;  // "double", "logical" or "char"
    const std::vector<std::size_t>& dims() const { return dims_; }
    std::size_t numberOfElements() const;
    std::size_t elementSize() const;
    const std::uint8_t* data() const { return data_.data(); }
    std::size_t numberOfBytes() const { return data_.size(); }

    double doubleAt(std::size_t i) const;  // Double arrays only
    bool logicalAt(std::size_t i) const;   // Logical arrays only
    std::u16string chars() const;          // Char arrays only
    std::string charsUtf8() const;         // Char arrays only

private:
    dzClass cls_;
    std::vector<std::size_t> dims_;
    std::vector<std::uint8_t> data_;
};

// Stores the size of the array's data in bytes; returns 0 on success,
// -1 when either pointer is null.
int dzGetNumberOfBytes(const dzArray* array, std::size_t* bytes);
