// CChangeType<T>: assembles a number that a meter sends most significant byte first
// (TEM-104, TEM-106, TSRV-024M, TSRV-042) into a host value of type T, on a host of
// either byte order.
//
// T is one of long, unsigned int, unsigned short, short or float. The wire width is 4
// bytes for long, unsigned int and float and 2 for the short types, whatever the host's
// sizeof(T): a long is a signed 32-bit number on the wire and is sign-extended where long
// is wider. A float takes the 32 bits as they are (IEEE 754 single precision), so a NaN
// comes back unchanged.
//
// The host byte order is found once, by the constructor, at run time; a test may give
// the other order to the second constructor and look at the assembled storage. Convert
// keeps nothing between calls (the storage is a local of the call), so the family-wide
// instances are shared by every driver thread without a lock.
//
// The rule for values spread over Modbus registers, which the Modbus layer hands over
// already in host order, is beside it: no converter is involved there.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

template <class T>
class CChangeType {
  static_assert(std::is_same<T, long>::value || std::is_same<T, unsigned int>::value ||
                    std::is_same<T, unsigned short>::value || std::is_same<T, short>::value ||
                    std::is_same<T, float>::value,
                "a meter number is long, unsigned int, unsigned short, short or float");

 public:
  static constexpr int kLeastFirst = 1234;  // the least significant byte at the lowest address
  static constexpr int kMostFirst = 4321;
  // Bytes of the number on the wire.
  static constexpr int kWidth = (std::is_same<T, unsigned short>::value || std::is_same<T, short>::value) ? 2 : 4;

  CChangeType() {
    const uint32_t one = 1;
    unsigned char lowest;
    memcpy(&lowest, &one, 1);
    m_order = lowest == 1 ? kLeastFirst : kMostFirst;
  }
  // Tests: a converter for a host of the given order.
  explicit CChangeType(int order) : m_order(order) {}
  virtual ~CChangeType() = default;

  int Order() const { return m_order; }

  // The value of the kWidth bytes at `source`, most significant first.
  T Convert(const unsigned char* source) const {
    unsigned char storage[4];
    Assemble(source, storage);
    return Read(storage);
  }

  // `count` numbers back to back from `source` on, into `out`.
  void ConvertRun(const unsigned char* source, T* out, int count) const {
    for (int i = 0; i < count; ++i) out[i] = Convert(source + kWidth * i);
  }

  // The value storage as a host of this converter's order holds the number: the first
  // source byte lands on the most significant position.
  void Assemble(const unsigned char* source, unsigned char storage[4]) const {
    memset(storage, 0, 4);
    for (int i = 0; i < kWidth; ++i) storage[m_order == kLeastFirst ? kWidth - 1 - i : i] = source[i];
  }

 private:
  template <class U>
  static U Raw(const unsigned char* storage) {
    U v;
    memcpy(&v, storage, sizeof v);
    return v;
  }
  static T Read(const unsigned char* storage) {
    if (kWidth == 2)
      return std::is_signed<T>::value ? static_cast<T>(Raw<int16_t>(storage)) : static_cast<T>(Raw<uint16_t>(storage));
    if (std::is_floating_point<T>::value) return static_cast<T>(Raw<float>(storage));
    return std::is_signed<T>::value ? static_cast<T>(Raw<int32_t>(storage)) : static_cast<T>(Raw<uint32_t>(storage));
  }

  int m_order;
};

// Values over Modbus registers (16-bit, already in host order).
// An 8-bit field: the low byte of its register.
inline unsigned char RegisterLowByte(uint16_t reg) { return static_cast<unsigned char>(reg & 0xFF); }
// A 32-bit field: two registers, the first the high half.
inline uint32_t RegisterPair32(uint16_t first, uint16_t second) { return (uint32_t{first} << 16) | second; }
// A float field: the same 32 bits taken as IEEE 754 single precision.
inline float RegisterPairFloat(uint16_t first, uint16_t second) {
  const uint32_t bits = RegisterPair32(first, second);
  float f;
  memcpy(&f, &bits, 4);
  return f;
}
