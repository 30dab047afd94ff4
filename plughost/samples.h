// A document's samples: a sequence of 16-bit values stored at the
// document's depth, one byte a sample for 8-bit documents and two for 16-bit
// ones, so that an 8-bit image costs the host what it costs an editor; or, for
// a 32-bit document, float32 values, four bytes each (floatAt, setFloat).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <ostream>
#include <type_traits>
#include <utility>
#include <vector>

namespace plughost {

// Memory taken zero-filled from the system (calloc), so that sizing an
// image costs no second pass to zero it.
template <typename T>
struct ZeroedAllocator {
  using value_type = T;
  ZeroedAllocator() = default;
  template <typename U>
  ZeroedAllocator(const ZeroedAllocator<U>&) {}
  T* allocate(size_t n) {
    void* p = std::calloc(n, sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { std::free(p); }
  // A sample made without a value is the zero already there.
  template <typename U>
  void construct(U* p) noexcept {
    (void)p;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const ZeroedAllocator&, const ZeroedAllocator&) { return true; }
  friend bool operator!=(const ZeroedAllocator&, const ZeroedAllocator&) { return false; }
};

// Values are read and written as uint16_t whatever the storage. One-byte
// storage widens to two bytes, once, when a value above 255 is written into
// it (a test raising an 8-bit document to 16 bits in place), so that no
// value is ever cut.
class Samples {
 public:
  // A sample by position; holds the sequence and an index, so that it stays
  // good across a widening.
  class Ref {
   public:
    Ref(Samples* s, size_t i) : s_(s), i_(i) {}
    operator uint16_t() const { return s_->get(i_); }
    Ref& operator=(uint16_t v) {
      s_->set(i_, v);
      return *this;
    }
    Ref& operator=(const Ref& other) { return *this = uint16_t(other); }
    Ref& operator|=(uint16_t v) { return *this = uint16_t(*this | v); }
    Ref& operator^=(uint16_t v) { return *this = uint16_t(*this ^ v); }
    Ref& operator+=(int v) { return *this = uint16_t(*this + v); }
    friend std::ostream& operator<<(std::ostream& os, const Ref& r) { return os << uint16_t(r); }

   private:
    Samples* s_;
    size_t i_;
  };

  template <bool Const>
  class Iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = uint16_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::conditional_t<Const, uint16_t, Ref>;
    using Owner = std::conditional_t<Const, const Samples, Samples>;
    Iterator() = default;
    Iterator(Owner* s, size_t i) : s_(s), i_(i) {}
    template <bool C = Const, std::enable_if_t<!C, int> = 0>
    operator Iterator<true>() const {
      return Iterator<true>(s_, i_);
    }
    reference operator*() const {
      if constexpr (Const)
        return s_->get(i_);
      else
        return Ref(s_, i_);
    }
    reference operator[](difference_type n) const { return *(*this + n); }
    Iterator& operator++() { return ++i_, *this; }
    Iterator operator++(int) { Iterator t = *this; ++i_; return t; }
    Iterator& operator--() { return --i_, *this; }
    Iterator operator--(int) { Iterator t = *this; --i_; return t; }
    Iterator& operator+=(difference_type n) { return i_ += size_t(n), *this; }
    Iterator& operator-=(difference_type n) { return i_ -= size_t(n), *this; }
    friend Iterator operator+(Iterator a, difference_type n) { return a += n; }
    friend Iterator operator+(difference_type n, Iterator a) { return a += n; }
    friend Iterator operator-(Iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const Iterator& a, const Iterator& b) {
      return difference_type(a.i_) - difference_type(b.i_);
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.i_ == b.i_; }
    friend bool operator!=(const Iterator& a, const Iterator& b) { return a.i_ != b.i_; }
    friend bool operator<(const Iterator& a, const Iterator& b) { return a.i_ < b.i_; }
    friend bool operator>(const Iterator& a, const Iterator& b) { return a.i_ > b.i_; }
    friend bool operator<=(const Iterator& a, const Iterator& b) { return a.i_ <= b.i_; }
    friend bool operator>=(const Iterator& a, const Iterator& b) { return a.i_ >= b.i_; }
    size_t index() const { return i_; }

   private:
    Owner* s_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;
  using value_type = uint16_t;
  using size_type = size_t;
  using reference = Ref;
  using const_reference = uint16_t;

  Samples() = default;  // two bytes a sample
  explicit Samples(int sampleBytes) : bytes_(sampleBytes == 1 || sampleBytes == 4 ? sampleBytes : 2) {}

  // Bytes a sample in storage: 1 or 2, 4 for floats.
  int sampleBytes() const { return bytes_; }
  // The storage: samples side by side, two-byte ones in host order.
  uint8_t* data() { return raw_.data(); }
  const uint8_t* data() const { return raw_.data(); }
  size_t storageBytes() const { return raw_.size(); }

  size_t size() const { return raw_.size() / size_t(bytes_); }
  bool empty() const { return raw_.empty(); }
  void clear() { raw_.clear(); }
  void resize(size_t n) { raw_.resize(n * size_t(bytes_)); }
  void reserve(size_t n) { raw_.reserve(n * size_t(bytes_)); }
  void swap(Samples& other) {
    raw_.swap(other.raw_);
    std::swap(bytes_, other.bytes_);
  }

  uint16_t operator[](size_t i) const { return get(i); }
  Ref operator[](size_t i) { return Ref(this, i); }
  uint16_t front() const { return get(0); }
  Ref front() { return Ref(this, 0); }
  uint16_t back() const { return get(size() - 1); }
  Ref back() { return Ref(this, size() - 1); }
  void push_back(uint16_t v) {
    if (v > 0xFF) widen();
    const size_t at = raw_.size();
    raw_.resize(at + size_t(bytes_));
    put(at / size_t(bytes_), v);
  }
  template <class InputIt>
  iterator insert(const_iterator pos, InputIt first, InputIt last) {
    const size_t at = pos.index();
    std::vector<uint16_t> values(first, last);  // `first` may be this sequence's
    for (uint16_t v : values)
      if (v > 0xFF) widen();
    const size_t n = values.size(), w = size_t(bytes_);
    raw_.insert(raw_.begin() + ptrdiff_t(at * w), n * w, uint8_t(0));
    for (size_t i = 0; i < n; ++i) put(at + i, values[i]);
    return iterator(this, at);
  }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size()); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  // A float sample read as 16 bits is its value rounded into 0..65535.
  uint16_t get(size_t i) const {
    if (bytes_ == 1) return raw_[i];
    if (bytes_ == 4) {
      const float f = floatAt(i);
      return f >= 0.0f ? (f < 65535.0f ? uint16_t(f + 0.5f) : uint16_t(65535)) : uint16_t(0);
    }
    uint16_t v;
    std::memcpy(&v, raw_.data() + 2 * i, 2);
    return v;
  }
  void set(size_t i, uint16_t v) {
    if (v > 0xFF && bytes_ == 1) widen();
    put(i, v);
  }
  float floatAt(size_t i) const {
    if (bytes_ != 4) return float(get(i));
    float f;
    std::memcpy(&f, raw_.data() + 4 * i, 4);
    return f;
  }
  void setFloat(size_t i, float f) {
    if (bytes_ == 4)
      std::memcpy(raw_.data() + 4 * i, &f, 4);
    else
      set(i, f >= 0.0f ? (f < 65535.0f ? uint16_t(f + 0.5f) : uint16_t(65535)) : uint16_t(0));
  }
  // Two bytes a sample from now on, every value kept.
  void widen() {
    if (bytes_ != 1) return;
    Storage wide(raw_.size() * 2);
    for (size_t i = 0; i < raw_.size(); ++i) {
      const uint16_t v = raw_[i];
      std::memcpy(wide.data() + 2 * i, &v, 2);
    }
    raw_.swap(wide);
    bytes_ = 2;
  }

  friend bool operator==(const Samples& a, const Samples& b) {
    if (a.size() != b.size()) return false;
    if (a.bytes_ == b.bytes_) return a.raw_ == b.raw_;
    for (size_t i = 0; i < a.size(); ++i)
      if (a.get(i) != b.get(i)) return false;
    return true;
  }
  friend bool operator!=(const Samples& a, const Samples& b) { return !(a == b); }
  friend bool operator==(const Samples& a, const std::vector<uint16_t>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < b.size(); ++i)
      if (a.get(i) != b[i]) return false;
    return true;
  }
  friend bool operator==(const std::vector<uint16_t>& a, const Samples& b) { return b == a; }
  friend bool operator!=(const Samples& a, const std::vector<uint16_t>& b) { return !(a == b); }
  friend bool operator!=(const std::vector<uint16_t>& a, const Samples& b) { return !(b == a); }

 private:
  using Storage = std::vector<uint8_t, ZeroedAllocator<uint8_t>>;
  void put(size_t i, uint16_t v) {
    if (bytes_ == 1) {
      raw_[i] = uint8_t(v);
    } else if (bytes_ == 4) {
      const float f = v;
      std::memcpy(raw_.data() + 4 * i, &f, 4);
    } else {
      std::memcpy(raw_.data() + 2 * i, &v, 2);
    }
  }
  Storage raw_;
  int bytes_ = 2;
};

}  // namespace plughost
