// A text built in a fixed buffer with no allocation, no lock and no stdio, so signal handlers
// may use it. Text beyond the capacity is cut; the buffer stays NUL-terminated.
#pragma once

#include <cstddef>

namespace sorv_lib {

template <std::size_t Capacity>
class FixedText {
 public:
  FixedText& add(const char* text) {
    while (*text && size_ + 1 < Capacity) data_[size_++] = *text++;
    data_[size_] = 0;
    return *this;
  }
  // A decimal number, padded with zeros to at least `min_digits` digits.
  FixedText& add_number(long long value, int min_digits = 1) {
    char digits[24];
    int n = 0;
    const bool negative = value < 0;
    unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value)
                                    : static_cast<unsigned long long>(value);
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
    while (n < min_digits && n < static_cast<int>(sizeof digits)) digits[n++] = '0';
    if (negative) add("-");
    while (n > 0 && size_ + 1 < Capacity) data_[size_++] = digits[--n];
    data_[size_] = 0;
    return *this;
  }
  const char* c_str() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char data_[Capacity] = {0};
  std::size_t size_ = 0;
};

}  // namespace sorv_lib
