#include <ferrask/dravik_value.hpp>

#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <msgpack.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include <ferrask/codecs/transcoding.hpp>
#include <ferrask/platform/errors.hpp>

namespace ferrask::drivers {

bool operator==(const Value& a, const Value& b) { return a.v == b.v; }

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

inline constexpr std::size_t MAX_DIMS = 32;

// Checks dtype, shape and data length of an array; ValueError otherwise.
void checkArray(const NdArray& a) {
    const std::size_t item = itemSize(a.dtype);
    if (item == 0) throw ValueError(fmt::format("numeric array of unknown dtype '{}'", a.dtype));
    if (a.shape.size() > MAX_DIMS) throw ValueError("numeric array with more than 32 dimensions");
    std::uint64_t n = item;
    for (auto d : a.shape) {
        if (d != 0 && n > std::numeric_limits<std::uint64_t>::max() / d)
            throw ValueError("numeric array shape too large");
        n *= d;
    }
    if (n != a.data.size())
        throw ValueError(fmt::format("numeric array data of {} bytes where its dtype and shape need {}", a.data.size(), n));
}

// ---- encoding

struct Sink {
    Bytes& out;
    void write(const char* p, std::size_t n) { out.insert(out.end(), p, p + n); }
};
// msgpack-c packs a double with an integral value as an integer, so 2.0
// would reach the peer as 2; a float is always sent as a float64 here.
struct Packer : msgpack::packer<Sink> {
    explicit Packer(Sink& s) : msgpack::packer<Sink>(s), sink(s) {}
    void pack_float64(double d) {
        std::uint64_t bits;
        std::memcpy(&bits, &d, 8);
        char buf[9];
        buf[0] = static_cast<char>(0xcb);
        for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
        sink.write(buf, sizeof buf);
    }
    Sink& sink;
};

void packValue(Packer& pk, const Value& v, bool allow_remote);

void packExtBody(Packer& pk, std::int8_t type, const Bytes& body) {
    pk.pack_ext(body.size(), type);
    pk.pack_ext_body(reinterpret_cast<const char*>(body.data()), body.size());
}

void packSequenceExt(Packer& pk, std::int8_t type, const std::vector<Value>& items, bool allow_remote) {
    Bytes body;
    Sink s{body};
    Packer inner(s);
    inner.pack_array(static_cast<std::uint32_t>(items.size()));
    for (const auto& i : items) packValue(inner, i, allow_remote);
    packExtBody(pk, type, body);
}

void packValue(Packer& pk, const Value& v, bool allow_remote) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                pk.pack_nil();
            } else if constexpr (std::is_same_v<T, bool>) {
                x ? pk.pack_true() : pk.pack_false();
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                pk.pack_int64(x);
            } else if constexpr (std::is_same_v<T, double>) {
                pk.pack_float64(x);
            } else if constexpr (std::is_same_v<T, std::complex<double>>) {
                Bytes body(16);
                const double parts[2] = {x.real(), x.imag()};
                for (int p = 0; p < 2; ++p) {
                    std::uint64_t bits;
                    std::memcpy(&bits, &parts[p], 8);
                    for (int i = 0; i < 8; ++i) body[p * 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
                }
                packExtBody(pk, EXT_COMPLEX, body);
            } else if constexpr (std::is_same_v<T, std::string>) {
                pk.pack_str(static_cast<std::uint32_t>(x.size()));
                pk.pack_str_body(x.data(), x.size());
            } else if constexpr (std::is_same_v<T, Bytes>) {
                pk.pack_bin(static_cast<std::uint32_t>(x.size()));
                pk.pack_bin_body(reinterpret_cast<const char*>(x.data()), x.size());
            } else if constexpr (std::is_same_v<T, List>) {
                pk.pack_array(static_cast<std::uint32_t>(x.size()));
                for (const auto& i : x) packValue(pk, i, allow_remote);
            } else if constexpr (std::is_same_v<T, Tuple>) {
                packSequenceExt(pk, EXT_TUPLE, x.items, allow_remote);
            } else if constexpr (std::is_same_v<T, Set>) {
                packSequenceExt(pk, EXT_SET, x.items, allow_remote);
            } else if constexpr (std::is_same_v<T, Map>) {
                pk.pack_map(static_cast<std::uint32_t>(x.size()));
                for (const auto& e : x) {
                    packValue(pk, e.key, allow_remote);
                    packValue(pk, e.value, allow_remote);
                }
            } else if constexpr (std::is_same_v<T, NdArray>) {
                checkArray(x);
                Bytes body;
                Sink s{body};
                Packer inner(s);
                inner.pack_array(3);
                inner.pack_str(static_cast<std::uint32_t>(x.dtype.size()));
                inner.pack_str_body(x.dtype.data(), x.dtype.size());
                inner.pack_array(static_cast<std::uint32_t>(x.shape.size()));
                for (auto d : x.shape) inner.pack_uint64(d);
                inner.pack_bin(static_cast<std::uint32_t>(x.data.size()));
                inner.pack_bin_body(reinterpret_cast<const char*>(x.data.data()), x.data.size());
                packExtBody(pk, EXT_NDARRAY, body);
            } else if constexpr (std::is_same_v<T, RemoteRef>) {
                if (!allow_remote || !x) throw TypeError("a remote object cannot be serialised");
                Bytes body(8);
                const std::uint64_t id = x->id();
                for (int i = 0; i < 8; ++i) body[i] = static_cast<std::uint8_t>(id >> (8 * (7 - i)));
                packExtBody(pk, EXT_REMOTE, body);
            }
        },
        v.v);
}

// ---- decoding

[[noreturn]] void malformed(const std::string& why) { throw ValueError("malformed MessagePack data: " + why); }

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
            return false;
        }
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const unsigned cc = p[i + k];
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not text.
        static constexpr std::uint32_t min_cp[] = {0, 0x80, 0x800, 0x10000};
        if (cp < min_cp[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

class Decoder {
public:
    explicit Decoder(const RemoteFactory& remote) : remote_(remote) {}

    // One value filling all of `data`, at nesting level `depth`.
    Value top(std::span<const std::uint8_t> data, int depth) {
        if (data.empty()) malformed("no data");
        const std::size_t size = data.size();
        // Declared counts never exceed the bytes that could hold them, so a
        // short header cannot make the decoder reserve more than the input.
        const std::size_t cap = std::min<std::size_t>(size, std::numeric_limits<std::uint32_t>::max());
        const std::size_t levels = static_cast<std::size_t>(MAX_DEPTH - depth + 1);
        msgpack::unpack_limit limit(cap, cap / 2 + 1, cap, cap, cap, levels);
        std::size_t off = 0;
        msgpack::object_handle oh;
        try {
            oh = msgpack::unpack(reinterpret_cast<const char*>(data.data()), size, off,
                                 [](msgpack::type::object_type, std::size_t, void*) { return true; }, nullptr, limit);
        } catch (const std::exception& e) {
            malformed(e.what());
        }
        if (off != size) malformed(fmt::format("{} bytes after the value", size - off));
        return convert(oh.get(), depth);
    }

private:
    Value convert(const msgpack::object& o, int depth) {
        if (depth > MAX_DEPTH) malformed("nesting too deep");
        switch (o.type) {
        case msgpack::type::NIL:
            return {};
        case msgpack::type::BOOLEAN:
            return o.via.boolean;
        case msgpack::type::POSITIVE_INTEGER:
            if (o.via.u64 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                malformed("integer above the 64-bit signed range");
            return static_cast<std::int64_t>(o.via.u64);
        case msgpack::type::NEGATIVE_INTEGER:
            return o.via.i64;
        case msgpack::type::FLOAT32:
        case msgpack::type::FLOAT64:
            return o.via.f64;
        case msgpack::type::STR: {
            std::string s(o.via.str.ptr, o.via.str.size);
            if (!validUtf8(s)) malformed("text that is not UTF-8");
            return s;
        }
        case msgpack::type::BIN: {
            const auto* p = reinterpret_cast<const std::uint8_t*>(o.via.bin.ptr);
            return Bytes(p, p + o.via.bin.size);
        }
        case msgpack::type::ARRAY: {
            List l;
            l.reserve(o.via.array.size);
            for (std::uint32_t i = 0; i < o.via.array.size; ++i) l.push_back(convert(o.via.array.ptr[i], depth + 1));
            return l;
        }
        case msgpack::type::MAP: {
            Map m;
            m.reserve(o.via.map.size);
            for (std::uint32_t i = 0; i < o.via.map.size; ++i)
                m.push_back({convert(o.via.map.ptr[i].key, depth + 1), convert(o.via.map.ptr[i].val, depth + 1)});
            return m;
        }
        case msgpack::type::EXT:
            return ext(o.via.ext.type(),
                       {reinterpret_cast<const std::uint8_t*>(o.via.ext.data()), o.via.ext.size}, depth);
        }
        malformed("unknown MessagePack type");
    }

    Value ext(std::int8_t type, std::span<const std::uint8_t> body, int depth) {
        switch (type) {
        case EXT_COMPLEX: {
            if (body.size() != 16) malformed("complex number not of 16 bytes");
            double parts[2];
            for (int p = 0; p < 2; ++p) {
                const std::uint64_t bits = codecs::uFromLE(body.subspan(8 * p, 8));
                std::memcpy(&parts[p], &bits, 8);
            }
            return std::complex<double>(parts[0], parts[1]);
        }
        case EXT_TUPLE:
        case EXT_SET: {
            Value inner = top(body, depth + 1);
            if (!inner.is<List>()) malformed("tuple or set body is not an array");
            auto items = std::move(std::get<List>(inner.v));
            if (type == EXT_TUPLE) return Tuple{std::move(items)};
            return Set{std::move(items)};
        }
        case EXT_NDARRAY: {
            Value inner = top(body, depth + 1);
            const auto* parts = std::get_if<List>(&inner.v);
            if (!parts || parts->size() != 3 || !(*parts)[0].is<std::string>() || !(*parts)[1].is<List>() ||
                !(*parts)[2].is<Bytes>())
                malformed("numeric array body is not [dtype, shape, data]");
            NdArray a;
            a.dtype = (*parts)[0].as<std::string>();
            for (const auto& d : (*parts)[1].as<List>()) {
                if (!d.is<std::int64_t>() || d.as<std::int64_t>() < 0) malformed("numeric array dimension");
                a.shape.push_back(static_cast<std::uint64_t>(d.as<std::int64_t>()));
            }
            a.data = (*parts)[2].as<Bytes>();
            try {
                checkArray(a);
            } catch (const ValueError& e) {
                malformed(e.what());
            }
            return a;
        }
        case EXT_REMOTE: {
            if (!remote_) malformed("a remote object where only plain data may be");
            if (body.size() != 8) malformed("remote reference not of 8 bytes");
            return remote_(codecs::uFromBE(body));
        }
        default:
            malformed(fmt::format("extension type {} is not plain data", type));
        }
    }

    const RemoteFactory& remote_;
};

// ---- JSON

void jsonString(std::string& out, std::string_view s) {
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0;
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
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    (void)ec;
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    const bool neg = sci.front() == '-';
    if (neg) sci.remove_prefix(1);
    const auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    int exp = 0;
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    std::string out = neg ? "-" : "";
    if (exp >= -4 && exp < 16) {
        if (exp < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        } else {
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
                throw TypeError("Object of type " + typeName(Value(x)) + " is not JSON serializable");
            }
        },
        v.v);
}

}  // namespace

void encodeValue(const Value& v, Bytes& out, bool allow_remote) {
    Sink s{out};
    Packer pk(s);
    packValue(pk, v, allow_remote);
}

void encodeArrayHead(std::size_t n, Bytes& out) {
    Sink s{out};
    Packer pk(s);
    pk.pack_array(static_cast<std::uint32_t>(n));
}

void encodeMapHead(std::size_t n, Bytes& out) {
    Sink s{out};
    Packer pk(s);
    pk.pack_map(static_cast<std::uint32_t>(n));
}

Bytes encodeValue(const Value& v, bool allow_remote) {
    Bytes out;
    encodeValue(v, out, allow_remote);
    return out;
}

Value decodeValue(std::span<const std::uint8_t> data, const RemoteFactory& remote) {
    Decoder d(remote);
    return d.top(data, 0);
}

std::string jsonText(const Value& v) {
    std::string out;
    jsonValue(out, v);
    return out;
}

}  // namespace ferrask::drivers
