// Big-endian field access for the NRTS wire formats, shared by the client and the simulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace wire {

inline void put16(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

inline void put32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline std::uint16_t get16(const unsigned char* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline std::uint32_t get32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// Reads fields one after the other and remembers when the payload ran out; a reader that ran
// out returns zeros and never touches memory past the end.
class Reader {
  public:
    Reader(const unsigned char* data, std::size_t length) : p_(data), end_(data + length) {}

    bool ok() const { return ok_; }
    std::size_t remaining() const { return ok_ ? static_cast<std::size_t>(end_ - p_) : 0; }
    const unsigned char* position() const { return p_; }

    std::uint16_t u16() { return take(2) ? get16(p_ - 2) : 0; }
    std::uint32_t u32() { return take(4) ? get32(p_ - 4) : 0; }
    std::int32_t s32() { return static_cast<std::int32_t>(u32()); }
    void bytes(void* out, std::size_t n) {
        if (take(n))
            std::memcpy(out, p_ - n, n);
    }
    void skip(std::size_t n) { take(n); }

  private:
    bool take(std::size_t n) {
        if (!ok_ || static_cast<std::size_t>(end_ - p_) < n) {
            ok_ = false;
            return false;
        }
        p_ += n;
        return true;
    }

    const unsigned char* p_;
    const unsigned char* end_;
    bool ok_ = true;
};

// Writes fields one after the other, so that an encoder reads as its layout does; the caller
// gives room for the whole record.
class Writer {
  public:
    explicit Writer(unsigned char* out) : start_(out), p_(out) {}

    void u16(std::uint32_t v) {
        put16(p_, v);
        p_ += 2;
    }
    void u32(std::uint32_t v) {
        put32(p_, v);
        p_ += 4;
    }
    void s32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void bytes(const void* data, std::size_t n) {
        std::memcpy(p_, data, n);
        p_ += n;
    }
    std::size_t written() const { return static_cast<std::size_t>(p_ - start_); }

  private:
    unsigned char* start_;
    unsigned char* p_;
};

} // namespace wire
