/*
 * Converts Value trees to and from MessagePack and renders them as JSON text. The encoder appends
 * to a buffer that the caller owns, while the decoder moves a cursor over borrowed bytes and
 * builds each Value where it will stay. Tuples, sets, complex numbers, numeric arrays and remote
 * references travel as MessagePack extensions; the body of a tuple, set or array is MessagePack
 * again and goes through the same code one level deeper. Numeric arrays pass one shared check in
 * both directions, so the two sides agree on dtype, shape and data length. Faults are raised as
 * ValueError or TypeError.
 */
#include <ferrask/dravik_value.hpp>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include <ferrask/codecs/transcoding.hpp>
#include <ferrask/platform/errors.hpp>

namespace ferrask::drivers {

// Variant comparison: values of different kinds are never equal, so the int 1 differs from the
// float 1.0 and a list from a tuple with the same items. A NaN differs even from itself.
bool operator==(const Value& a, const Value& b) { return a.v == b.v; }

// The table is indexed by the variant's alternative number, so the names must stand in the order
// of Value::Storage. The compiler checks only that there are not too many: a missing name would
// leave a null pointer at the end.
std::string typeName(const Value& v) {
    static constexpr std::array<const char*, std::variant_size_v<Value::Storage>> names{
        "NoneType", "bool", "int",  "float", "complex", "str",         "bytes",
        "list",     "tuple", "set", "dict",  "ndarray", "RemoteObject"};
    return names[v.v.index()];
}

namespace {

// Byte size of one element of a numeric-array dtype; 0 for an unknown dtype.
std::size_t itemSize(std::string_view dtype) {
    struct Kind {
        std::string_view name;
        std::size_t size;
    };
    static constexpr Kind kinds[] = {{"bool", 1},    {"int8", 1},     {"uint8", 1},     {"int16", 2},    {"uint16", 2},
                                     {"int32", 4},   {"uint32", 4},   {"int64", 8},     {"uint64", 8},   {"float32", 4},
                                     {"float64", 8}, {"complex64", 8}, {"complex128", 16}};
    for (const auto& k : kinds)
        if (k.name == dtype) return k.size;
    return 0;
}

// The error text in checkArray spells this number out; change both together.
inline constexpr std::size_t MAX_DIMS = 32;

// Checks dtype, shape and data length of an array; ValueError otherwise.
void checkArray(const NdArray& a) {
    const std::size_t item = itemSize(a.dtype);
    if (item == 0) throw ValueError(fmt::format("numeric array of unknown dtype '{}'", a.dtype));
    if (a.shape.size() > MAX_DIMS) throw ValueError("numeric array with more than 32 dimensions");
    // Starting from the item size makes the product a byte count: float64 with shape [3, 4] gives
    // 8 * 3 * 4 = 96. An empty shape leaves one item, here 8 bytes.
    std::uint64_t n = item;
    for (auto d : a.shape) {
        // Tested before multiplying, since an unsigned product would wrap and could then match a
        // small data size. A zero dimension skips the division; it makes n 0, so later dimensions
        // cannot overflow and the data must be empty.
        if (d != 0 && n > std::numeric_limits<std::uint64_t>::max() / d)
            throw ValueError("numeric array shape too large");
        n *= d;
    }
    if (n != a.data.size())
        throw ValueError(fmt::format("numeric array data of {} bytes where its dtype and shape need {}", a.data.size(), n));
}

// ---- encoding

// Writes MessagePack straight into the caller's buffer, in the shortest
// integer and length forms; a float is always float 64 (2.0 must reach the
// peer as a float, not as the integer 2).
class Encoder {
public:
    // Writing starts behind whatever the buffer already holds, so messages can be put together
    // from several encoders used one after the other.
    Encoder(Bytes& out, bool allow_remote) : out_(out), allow_remote_(allow_remote), start_(out.size()), used_(start_) {}
    // The buffer keeps exactly what was written.
    ~Encoder() { out_.resize(used_); }
    // A copy would cut the same buffer back to its own idea of the end when it is destroyed,
    // losing what the other one wrote.
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Appends one value and, by recursion, all it contains. If something inside it cannot be
    // encoded, the exception leaves the bytes written so far in the buffer.
    void value(const Value& v) {
        // The four commonest scalars are picked by alternative number, ahead of the visit. The
        // numbers 0 to 3 must stay None, bool, int and float in Value::Storage.
        switch (v.v.index()) {
        case 0:
            byte(0xc0);
            return;
        case 1:
            byte(std::get<bool>(v.v) ? 0xc3 : 0xc2);
            return;
        case 2:
            integer(std::get<std::int64_t>(v.v));
            return;
        case 3:
            float64(std::get<double>(v.v));
            return;
        default:
            break;
        }
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, std::complex<double>>) {
                    extHead(16, EXT_COMPLEX);
                    std::uint8_t* p = room(16);
                    // The two parts go out little-endian, unlike the other numbers here, and the
                    // decoder reads them that way. A real part of 1.0 (bits 0x3ff0000000000000)
                    // becomes 00 00 00 00 00 00 f0 3f.
                    const double parts[2] = {x.real(), x.imag()};
                    for (int k = 0; k < 2; ++k) {
                        std::uint64_t bits;
                        std::memcpy(&bits, &parts[k], 8);
                        for (int i = 0; i < 8; ++i) p[k * 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
                    }
                } else if constexpr (std::is_same_v<T, std::string>) {
                    text(x);
                } else if constexpr (std::is_same_v<T, Bytes>) {
                    bin(x);
                } else if constexpr (std::is_same_v<T, List>) {
                    items(x);
                } else if constexpr (std::is_same_v<T, Tuple> || std::is_same_v<T, Set>) {
                    // The extension head needs the body's size in bytes, which is known only after
                    // the items are written; hence open, write, close.
                    const std::size_t at = extOpen();
                    items(x.items);
                    extClose(at, std::is_same_v<T, Tuple> ? EXT_TUPLE : EXT_SET);
                } else if constexpr (std::is_same_v<T, Map>) {
                    mapHead(x.size());
                    // Entries go out in stored order, with no check for equal keys.
                    for (const auto& e : x) {
                        value(e.key);
                        value(e.value);
                    }
                } else if constexpr (std::is_same_v<T, NdArray>) {
                    // Checked before the first byte, so a refused array leaves nothing of itself
                    // in the buffer.
                    checkArray(x);
                    const std::size_t at = extOpen();
                    arrayHead(3);
                    text(x.dtype);
                    arrayHead(x.shape.size());
                    for (auto d : x.shape) unsignedInt(d);
                    bin(x.data);
                    extClose(at, EXT_NDARRAY);
                } else if constexpr (std::is_same_v<T, RemoteRef>) {
                    // A null reference is refused with the same error as one that the caller does
                    // not allow.
                    if (!allow_remote_ || !x) throw TypeError("a remote object cannot be serialised");
                    extHead(8, EXT_REMOTE);
                    // Only the object's number travels, as 8 big-endian bytes.
                    bigEndian(room(8), x->id(), 8);
                } else {
                    // The scalars are written above.
                }
            },
            v.v);
    }

    // The head only announces n items; whoever writes it must follow it with exactly that many
    // values. For a map, n counts pairs, so 2 * n values follow.
    void arrayHead(std::size_t n) { head(n, 0x90, 16, 0xdc); }
    void mapHead(std::size_t n) { head(n, 0x80, 16, 0xde); }

private:
    // Room for `n` more bytes, written through the pointer: the buffer grows
    // by doubling, ahead of what is written, and is cut back at the end.
    std::uint8_t* room(std::size_t n) {
        // Growing may move the buffer, so a pointer from room() holds only until the next call of
        // it. For small values written into an empty buffer, the size goes 256, 512, 1024.
        if (out_.size() - used_ < n) [[unlikely]]
            grow(n);
        std::uint8_t* p = out_.data() + used_;
        used_ += n;
        return p;
    }
    // Room ahead grows with what this encoder wrote, not with what the buffer
    // held before, so a small value appended to a large buffer stays cheap.
    void grow(std::size_t n) { out_.resize(used_ + std::max({n, used_ - start_, std::size_t{256}})); }
    void byte(std::uint8_t b) { *room(1) = b; }
    // Writes the low n bytes of v, highest first, and drops the rest. That lets negative numbers
    // pass through as unsigned: the low bytes of their two's complement are what the format wants.
    static void bigEndian(std::uint8_t* p, std::uint64_t v, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
    }
    // A type byte and an n-byte big-endian number.
    void typed(std::uint8_t t, std::uint64_t v, std::size_t n) {
        std::uint8_t* p = room(1 + n);
        p[0] = t;
        bigEndian(p + 1, v, n);
    }
    // MessagePack lengths have at most 32 bits.
    static std::uint32_t length(std::size_t n) {
        if (n > std::numeric_limits<std::uint32_t>::max()) throw ValueError("a value too long for MessagePack");
        return static_cast<std::uint32_t>(n);
    }
    // Array and map heads: a fix form below `fix`, then 16 and 32 bits.
    void head(std::size_t n, std::uint8_t fix_type, std::size_t fix, std::uint8_t t16) {
        // For arrays, 3 items give 0x93, 16 give dc 00 10 and 70000 give dd 00 01 11 70. The
        // 32-bit type byte directly follows the 16-bit one, for arrays and maps alike, so t16 + 1
        // serves both.
        const std::uint32_t len = length(n);
        if (len < fix) byte(static_cast<std::uint8_t>(fix_type | len));
        else if (len < 65536) typed(t16, len, 2);
        else typed(static_cast<std::uint8_t>(t16 + 1), len, 4);
    }

    void integer(std::int64_t d) {
        // Non-negative numbers take the unsigned forms, so 200 is cc c8 in two bytes, where a
        // signed form would need three.
        if (d >= 0) {
            unsignedInt(static_cast<std::uint64_t>(d));
        } else if (d >= -32) {
            // The low byte is already the whole encoding: -1 gives 0xff and -32 gives 0xe0. From
            // -33 on, a type byte is needed: d0 df.
            byte(static_cast<std::uint8_t>(d));
        } else if (d >= -128) {
            typed(0xd0, static_cast<std::uint64_t>(d), 1);
        } else if (d >= -32768) {
            typed(0xd1, static_cast<std::uint64_t>(d), 2);
        } else if (d >= std::numeric_limits<std::int32_t>::min()) {
            typed(0xd2, static_cast<std::uint64_t>(d), 4);
        } else {
            typed(0xd3, static_cast<std::uint64_t>(d), 8);
        }
    }
    void unsignedInt(std::uint64_t u) {
        if (u < 128) byte(static_cast<std::uint8_t>(u));
        else if (u < 256) typed(0xcc, u, 1);
        else if (u < 65536) typed(0xcd, u, 2);
        else if (u <= std::numeric_limits<std::uint32_t>::max()) typed(0xce, u, 4);
        else typed(0xcf, u, 8);
    }
    void float64(double d) {
        std::uint64_t bits;
        // Copying the bits avoids reading a double through an integer pointer, which the language
        // does not allow.
        std::memcpy(&bits, &d, 8);
        typed(0xcb, bits, 8);
    }
    void text(std::string_view s) {
        // The length counts bytes, not characters: "é" is a2 c3 a9.
        const std::uint32_t n = length(s.size());
        if (n < 32) byte(static_cast<std::uint8_t>(0xa0 | n));
        else if (n < 256) typed(0xd9, n, 1);
        else if (n < 65536) typed(0xda, n, 2);
        else typed(0xdb, n, 4);
        if (n > 0) std::memcpy(room(n), s.data(), n);
    }
    void bin(const Bytes& b) {
        // Binary data has no form with the length inside the type byte, so even empty data takes
        // two bytes, c4 00.
        const std::uint32_t n = length(b.size());
        if (n < 256) typed(0xc4, n, 1);
        else if (n < 65536) typed(0xc5, n, 2);
        else typed(0xc6, n, 4);
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (n > 0) std::memcpy(room(n), b.data(), n);
    }
    void items(const std::vector<Value>& l) {
        arrayHead(l.size());
        for (const auto& i : l) value(i);
    }

    // The head of an extension of `n` body bytes, into `h`; its length.
    static std::size_t extHeadBytes(std::uint32_t n, std::int8_t type, std::uint8_t* h) {
        // Bodies of 1, 2, 4, 8 and 16 bytes have a type byte that implies the length. Others, the
        // empty one included, carry the length: 3 bytes give c7 03 and the type, 300 bytes give c8
        // 01 2c and the type.
        std::size_t len = 1;
        switch (n) {
        case 1: h[0] = 0xd4; break;
        case 2: h[0] = 0xd5; break;
        case 4: h[0] = 0xd6; break;
        case 8: h[0] = 0xd7; break;
        case 16: h[0] = 0xd8; break;
        default: {
            const std::size_t width = n < 256 ? 1 : n < 65536 ? 2 : 4;
            h[0] = width == 1 ? 0xc7 : width == 2 ? 0xc8 : 0xc9;
            bigEndian(h + 1, n, width);
            len += width;
        }
        }
        h[len] = static_cast<std::uint8_t>(type);
        return len + 1;
    }
    // One type byte, up to four length bytes and the extension type.
    static constexpr std::size_t kLongestExtHead = 6;
    void extHead(std::uint32_t n, std::int8_t type) {
        std::uint8_t h[kLongestExtHead];
        const std::size_t len = extHeadBytes(n, type, h);
        std::memcpy(room(len), h, len);
    }
    // An extension whose body is written in place: room for the longest
    // head first, then the body; the body then moves up to meet the head it
    // needs.
    std::size_t extOpen() {
        // An offset rather than a pointer, because the buffer may move while the body is written.
        // Each open extension holds its own offset, so they can nest as long as the inner one is
        // closed first.
        const std::size_t at = used_;
        room(kLongestExtHead);
        return at;
    }
    void extClose(std::size_t at, std::int8_t type) {
        // For the tuple (1, 2) the body 92 01 02 lies at at + 6. Its head takes three bytes, so
        // the body moves down to at + 3 and used_ ends at at + 6.
        const std::size_t body_at = at + kLongestExtHead;
        const std::uint32_t n = length(used_ - body_at);
        std::uint8_t h[kLongestExtHead];
        const std::size_t len = extHeadBytes(n, type, h);
        // The old and new places overlap once the body is longer than the distance it moves, so
        // memcpy would not do.
        std::memmove(out_.data() + at + len, out_.data() + body_at, n);
        std::memcpy(out_.data() + at, h, len);
        // The bytes given up at the end become room for the next write.
        used_ = at + len + n;
    }

    Bytes& out_;
    bool allow_remote_;
    // Declared before used_, which the constructor initialises from it.
    std::size_t start_;  // where this encoder began writing
    std::size_t used_;   // bytes of out_ written; the rest is room
};

// ---- decoding

[[noreturn]] void malformed(const std::string& why) { throw ValueError("malformed MessagePack data: " + why); }

// Each lead byte gives n, the number of continuation bytes, and the first bits of the code point;
// every continuation byte adds six more. For c3 a9, n is 1 and cp is (0x03 << 6) | 0x29 = 0xE9.
bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
        const unsigned c = p[i];
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            // A continuation byte without a lead, or a byte from 0xF8 up.
            return false;
        }
        // i + n is the last byte of the sequence and must lie inside the text.
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const unsigned cc = p[i + k];
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not text.
        static constexpr std::uint32_t min_cp[] = {0, 0x80, 0x800, 0x10000};
        // min_cp[n] is the smallest code point that needs n continuation bytes. The pair c0 80
        // would give 0, below 0x80, and is refused as overlong.
        if (cp < min_cp[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// Reads MessagePack straight into Values: no intermediate object tree, and
// every list is sized once from its declared count (which is checked against
// the bytes left first, so a short header cannot make it reserve more than
// the input could hold).
class Decoder {
public:
    // Keeps a reference, so the factory must outlive the decoder.
    explicit Decoder(const RemoteFactory& remote) : remote_(remote) {}

    // One value filling all of `data`, at nesting level `depth`.
    Value top(std::span<const std::uint8_t> data, int depth) {
        if (data.empty()) malformed("no data");
        Value out;
        // Extension bodies come back here while the outer value is half read, so the outer cursor
        // is set aside and put back. A fault skips the restore, but the exception also ends the
        // whole decode.
        const std::uint8_t* const saved_p = p_;
        const std::uint8_t* const saved_end = end_;
        p_ = data.data();
        end_ = data.data() + data.size();
        read(out, depth);
        // The value must fill the data exactly; this holds for a message and for a nested
        // extension body alike.
        if (p_ != end_) malformed(fmt::format("{} bytes after the value", end_ - p_));
        p_ = saved_p;
        end_ = saved_end;
        return out;
    }

private:
    std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
    const std::uint8_t* take(std::size_t n) {
        // Compared before the cursor moves, so p_ never passes end_ and left() cannot wrap.
        if (left() < n) malformed("the data ends inside a value");
        const std::uint8_t* at = p_;
        p_ += n;
        return at;
    }
    // Big-endian number of n bytes, at most 8.
    std::uint64_t be(std::size_t n) {
        const std::uint8_t* at = take(n);
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | at[i];
        return v;
    }
    // A count of items that each take at least `per` bytes.
    std::size_t count(std::size_t n, std::size_t per) {
        const std::uint64_t c = be(n);
        // Dividing what is left cannot overflow, where c * per could. With 10 bytes left, a map
        // count of 6 exceeds 10 / 2 = 5 and is refused.
        if (c > left() / per) malformed("a count larger than the data");
        return static_cast<std::size_t>(c);
    }
    std::span<const std::uint8_t> bytes(std::uint64_t n) {
        // Compared at 64 bits before narrowing to size_t. The span returned points into the input,
        // so callers copy what they keep.
        if (n > left()) malformed("the data ends inside a value");
        return {take(static_cast<std::size_t>(n)), static_cast<std::size_t>(n)};
    }

    void read(Value& out, int depth) {
        if (depth > MAX_DEPTH) malformed("nesting too deep");
        const std::uint8_t t = *take(1);
        // The order of these tests matters: once 0x00-0x7f and 0xe0-0xff are gone, each upper
        // bound closes the range above the last. So 0x93 passes the map test and becomes a list of
        // 3.
        if (t <= 0x7f) {
            out.v.emplace<std::int64_t>(t);
        } else if (t >= 0xe0) {
            out.v.emplace<std::int64_t>(static_cast<std::int8_t>(t));
        } else if (t <= 0x8f) {
            map(out, t & 0x0f, depth);
        } else if (t <= 0x9f) {
            list(out.v.emplace<List>(), t & 0x0f, depth);
        } else if (t <= 0xbf) {
            text(out, t & 0x1f);
        } else {
            switch (t) {
            case 0xc0:
                out.v.emplace<std::monostate>();
                break;
            case 0xc2:
            case 0xc3:
                out.v.emplace<bool>(t == 0xc3);
                break;
            case 0xc4:
            case 0xc5:
            case 0xc6: {
                // The type byte gives the width of the length: c4, c5 and c6 mean 1, 2 and 4
                // bytes.
                const auto b = bytes(be(std::size_t{1} << (t - 0xc4)));
                out.v.emplace<Bytes>(b.begin(), b.end());
                break;
            }
            case 0xc7:
            case 0xc8:
            case 0xc9: {
                const std::uint64_t n = be(std::size_t{1} << (t - 0xc7));
                // Read in a statement of its own, since the type must leave the input before the
                // body and C++ does not fix the order in which call arguments are evaluated.
                const auto type = static_cast<std::int8_t>(*take(1));
                ext(out, type, bytes(n), depth);
                break;
            }
            case 0xca: {
                const auto bits = static_cast<std::uint32_t>(be(4));
                float f;
                std::memcpy(&f, &bits, 4);
                // Value has one float kind, so a 32-bit float is widened and would be encoded
                // again as 64 bits.
                out.v.emplace<double>(f);
                break;
            }
            case 0xcb: {
                const std::uint64_t bits = be(8);
                double d;
                std::memcpy(&d, &bits, 8);
                out.v.emplace<double>(d);
                break;
            }
            case 0xcc:
            case 0xcd:
            case 0xce:
            case 0xcf: {
                const std::uint64_t u = be(std::size_t{1} << (t - 0xcc));
                // Value holds signed 64-bit integers, so 2^63 and above are refused instead of
                // turning negative.
                if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    malformed("integer above the 64-bit signed range");
                out.v.emplace<std::int64_t>(static_cast<std::int64_t>(u));
                break;
            }
            case 0xd0:
                // The cast to the width that was read restores the sign: ff is 255 from be() and
                // becomes -1.
                out.v.emplace<std::int64_t>(static_cast<std::int8_t>(be(1)));
                break;
            case 0xd1:
                out.v.emplace<std::int64_t>(static_cast<std::int16_t>(be(2)));
                break;
            case 0xd2:
                out.v.emplace<std::int64_t>(static_cast<std::int32_t>(be(4)));
                break;
            case 0xd3:
                out.v.emplace<std::int64_t>(static_cast<std::int64_t>(be(8)));
                break;
            case 0xd4:
            case 0xd5:
            case 0xd6:
            case 0xd7:
            case 0xd8: {
                const auto type = static_cast<std::int8_t>(*take(1));
                // The body size doubles with each type byte, from 1 at d4 to 16 at d8.
                ext(out, type, bytes(std::uint64_t{1} << (t - 0xd4)), depth);
                break;
            }
            case 0xd9:
            case 0xda:
            case 0xdb:
                text(out, be(std::size_t{1} << (t - 0xd9)));
                break;
            case 0xdc:
            case 0xdd:
                list(out.v.emplace<List>(), count(t == 0xdc ? 2 : 4, 1), depth);
                break;
            case 0xde:
            case 0xdf:
                map(out, count(t == 0xde ? 2 : 4, 2), depth);
                break;
            default:  // 0xc1 is never used
                malformed(fmt::format("byte 0x{:02x} starts no value", t));
            }
        }
    }

    void list(List& l, std::size_t n, int depth) {
        // Counts from the one-byte heads come here without passing count().
        if (n > left()) malformed("a count larger than the data");
        // Checked once for all items, because the fast paths below bypass read() and its own
        // check. An empty list at the deepest level is still accepted.
        if (n > 0 && depth + 1 > MAX_DEPTH) malformed("nesting too deep");
        l.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Lists of numbers are the bulk of what services send: their
            // items are built in place, without a default item to replace.
            if (p_ == end_) malformed("the data ends inside a value");
            const std::uint8_t t = *p_;
            // Nine bytes are the type byte and the double. With fewer left, read() takes the item
            // and reports the fault.
            if (t == 0xcb && left() >= 9) {
                std::uint64_t bits;
                std::memcpy(&bits, p_ + 1, 8);
                if constexpr (std::endian::native == std::endian::little) bits = __builtin_bswap64(bits);
                double d;
                std::memcpy(&d, &bits, 8);
                p_ += 9;
                l.emplace_back(d);
            } else if (t <= 0x7f) {
                ++p_;
                l.emplace_back(std::int64_t{t});
            } else {
                // The new item is filled in place. The reservation above keeps l from moving its
                // items meanwhile.
                read(l.emplace_back(), depth + 1);
            }
        }
    }

    void map(Value& out, std::size_t n, int depth) {
        if (n > left() / 2) malformed("a count larger than the data");
        auto& m = out.v.emplace<Map>();
        // All entries exist before the first is read, so none moves while it is filled. Keys may
        // be of any kind, and equal keys are kept as sent.
        m.resize(n);
        for (auto& e : m) {
            read(e.key, depth + 1);
            read(e.value, depth + 1);
        }
    }

    void text(Value& out, std::uint64_t n) {
        const auto b = bytes(n);
        const std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
        if (!validUtf8(s)) malformed("text that is not UTF-8");
        out.v.emplace<std::string>(s);
    }

    // The body has already been taken from the outer input, so the cursor stands behind the
    // extension whatever happens here.
    void ext(Value& out, std::int8_t type, std::span<const std::uint8_t> body, int depth) {
        switch (type) {
        case EXT_COMPLEX: {
            if (body.size() != 16) malformed("complex number not of 16 bytes");
            double parts[2];
            for (int p = 0; p < 2; ++p) {
                const std::uint64_t bits = codecs::uFromLE(body.subspan(8 * p, 8));
                std::memcpy(&parts[p], &bits, 8);
            }
            out.v.emplace<std::complex<double>>(parts[0], parts[1]);
            return;
        }
        case EXT_TUPLE:
        case EXT_SET: {
            // The body's list sits one level deeper than the tuple and its items two, so every
            // nested tuple or set uses up two levels of MAX_DEPTH.
            Value inner = top(body, depth + 1);
            if (!inner.is<List>()) malformed("tuple or set body is not an array");
            auto items = std::move(std::get<List>(inner.v));
            if (type == EXT_TUPLE) out.v.emplace<Tuple>(Tuple{std::move(items)});
            else out.v.emplace<Set>(Set{std::move(items)});
            return;
        }
        case EXT_NDARRAY: {
            Value inner = top(body, depth + 1);
            auto* parts = std::get_if<List>(&inner.v);
            if (!parts || parts->size() != 3 || !(*parts)[0].is<std::string>() || !(*parts)[1].is<List>() ||
                !(*parts)[2].is<Bytes>())
                malformed("numeric array body is not [dtype, shape, data]");
            NdArray a;
            a.dtype = std::move(std::get<std::string>((*parts)[0].v));
            const auto& dims = (*parts)[1].as<List>();
            a.shape.reserve(dims.size());
            for (const auto& d : dims) {
                // Checked before the cast below, which would turn a negative dimension into a huge
                // one.
                if (!d.is<std::int64_t>() || d.as<std::int64_t>() < 0) malformed("numeric array dimension");
                a.shape.push_back(static_cast<std::uint64_t>(d.as<std::int64_t>()));
            }
            a.data = std::move(std::get<Bytes>((*parts)[2].v));
            // The shared check knows nothing of MessagePack, so its message is raised again with
            // the decoder's prefix. A float64 array of shape [2] needs 16 bytes; 12 end up here.
            try {
                checkArray(a);
            } catch (const ValueError& e) {
                malformed(e.what());
            }
            out.v.emplace<NdArray>(std::move(a));
            return;
        }
        case EXT_REMOTE: {
            // An empty factory is how a caller asks for plain data only.
            if (!remote_) malformed("a remote object where only plain data may be");
            if (body.size() != 8) malformed("remote reference not of 8 bytes");
            out.v.emplace<RemoteRef>(remote_(codecs::uFromBE(body)));
            return;
        }
        default:
            malformed(fmt::format("extension type {} is not plain data", type));
        }
    }

    const RemoteFactory& remote_;
    // The bytes from p_ up to end_ are still unread; inside an extension they belong to its body
    // alone.
    const std::uint8_t* p_ = nullptr;
    const std::uint8_t* end_ = nullptr;
};

// ---- JSON

void jsonString(std::string& out, std::string_view s) {
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0;
    // Meant for values up to 0xFFFF, which fit four hex digits; larger code points are split in
    // two below.
    auto u = [&](std::uint32_t cp) { fmt::format_to(std::back_inserter(out), "\\u{:04x}", cp); };
    while (i < s.size()) {
        const unsigned c = p[i];
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\b') {
            out += "\\b";
        } else if (c == '\f') {
            out += "\\f";
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x80) {
            // The remaining control characters and 0x7F; the output is pure ASCII.
            u(c);
        } else {
            // Text values are valid UTF-8 (decoded ones are checked); a
            // malformed byte in caller-made text is written as U+FFFD.
            std::size_t n = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
            std::uint32_t cp = n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
            bool ok = n > 0 && i + n < s.size();
            for (std::size_t k = 1; ok && k <= n; ++k) {
                if ((p[i + k] & 0xC0) != 0x80) ok = false;
                else cp = (cp << 6) | (p[i + k] & 0x3F);
            }
            if (!ok) {
                u(0xFFFD);
                ++i;
                continue;
            }
            if (cp >= 0x10000) {
                cp -= 0x10000;
                u(0xD800 + (cp >> 10));
                u(0xDC00 + (cp & 0x3FF));
            } else {
                u(cp);
            }
            i += n + 1;
            continue;
        }
        ++i;
    }
    out.push_back('"');
}

// The shortest text that reads back as `d`, as the service's side writes
// floats: fixed notation for decimal exponents -4 to 15 (with ".0" when
// integral), else d[.ddd]e±XX.
std::string floatText(double d) {
    // Taken out first, as the code below expects digits and an exponent.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double.
    // That needs far less than 64 characters, so the error code cannot be set.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    (void)ec;
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    const bool neg = sci.front() == '-';
    if (neg) sci.remove_prefix(1);
    // 125.0 arrives as 1.25e+02 and is split into the digits 125 and the exponent 2.
    const auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    int exp = 0;
    // from_chars accepts a minus sign but not a plus, which is therefore stepped over.
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    std::string out = neg ? "-" : "";
    if (exp >= -4 && exp < 16) {
        if (exp < 0) {
            out += "0.";
            // 0.00125 has digits 125 and exponent -3, so two zeros follow the point.
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        } else {
            // The number of digits before the point. 1200.0 has digits 12 and whole 4, so two
            // zeros and ".0" are added; 12.5 has digits 125 and whole 2, so the point falls inside
            // them.
            const auto whole = static_cast<std::size_t>(exp) + 1;
            if (digits.size() <= whole) {
                out += digits;
                out.append(whole - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, whole);
                out += '.';
                out += digits.substr(whole);
            }
        }
    } else {
        // 1e16 comes out as 1e+16 and 0.00001 as 1e-05, the exponent having at least two digits.
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    }
    return out;
}

void jsonValue(std::string& out, const Value& v) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                out += "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += x ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                out += std::to_string(x);
            } else if constexpr (std::is_same_v<T, double>) {
                out += floatText(x);
            } else if constexpr (std::is_same_v<T, std::string>) {
                jsonString(out, x);
            } else if constexpr (std::is_same_v<T, List> || std::is_same_v<T, Tuple>) {
                // Lists and tuples both become JSON arrays, so the difference is lost in the text.
                const std::vector<Value>* items;
                if constexpr (std::is_same_v<T, List>) items = &x;
                else items = &x.items;
                out.push_back('[');
                for (std::size_t i = 0; i < items->size(); ++i) {
                    if (i) out += ", ";
                    jsonValue(out, (*items)[i]);
                }
                out.push_back(']');
            } else if constexpr (std::is_same_v<T, Map>) {
                out.push_back('{');
                for (std::size_t i = 0; i < x.size(); ++i) {
                    if (i) out += ", ";
                    const Value& k = x[i].key;
                    if (k.is<std::string>()) {
                        jsonString(out, k.as<std::string>());
                    } else if (k.is<std::int64_t>() || k.is<double>() || k.is<bool>() || k.isNone()) {
                        // JSON keys are strings, so other scalars are written as values first and
                        // then quoted: 1 becomes "1" and None "null". The keys 1 and "1" of one
                        // map thus give the same text.
                        std::string key;
                        jsonValue(key, k);
                        jsonString(out, key);
                    } else {
                        throw TypeError("keys must be str, int, float, bool or None, not " + typeName(k));
                    }
                    out += ": ";
                    jsonValue(out, x[i].value);
                }
                out.push_back('}');
            } else {
                // Reached by bytes, complex numbers, sets, numeric arrays and remote objects.
                throw TypeError("Object of type " + typeName(Value(x)) + " is not JSON serializable");
            }
        },
        v.v);
}

}  // namespace

void encodeValue(const Value& v, Bytes& out, bool allow_remote) {
    // The encoder's destructor trims the buffer on return; until then the buffer may be longer
    // than what was written.
    Encoder e(out, allow_remote);
    e.value(v);
}

// The temporary encoder is gone at the end of the statement, so the buffer is trimmed and ready
// for the items, which the caller appends with encodeValue.
void encodeArrayHead(std::size_t n, Bytes& out) { Encoder(out, false).arrayHead(n); }

void encodeMapHead(std::size_t n, Bytes& out) { Encoder(out, false).mapHead(n); }

Bytes encodeValue(const Value& v, bool allow_remote) {
    Bytes out;
    encodeValue(v, out, allow_remote);
    return out;
}

Value decodeValue(std::span<const std::uint8_t> data, const RemoteFactory& remote) {
    Decoder d(remote);
    // The outermost value is level 0, and bytes left over after it are an error.
    return d.top(data, 0);
}

std::string jsonText(const Value& v) {
    std::string out;
    // If a value cannot be written, the exception drops the partial text with `out`.
    jsonValue(out, v);
    return out;
}

}  // namespace ferrask::drivers
