#pragma once
// Plain values that cross the connection to a board-host service, and their
// MessagePack form.
//
// A Value is one of: none, truth value, integer (64-bit), floating-point
// number, complex number, text (UTF-8), byte string, list, tuple, set,
// mapping (entries kept in order), numeric array, or a reference to an object
// that the service keeps (RemoteRef, only inside RPC messages).
//
// The MessagePack form, shared with the service:
//
//   none / bool / int / float   nil / bool / int / float 64 (float 32 is read
//                               as a double); an unsigned integer above the
//                               64-bit signed range is refused
//   text / bytes                str (must be valid UTF-8) / bin
//   list / mapping              array / map, entries in order
//   ext 1  numeric array        body: MessagePack [dtype, [dim, ...], data]
//                               with dtype one of bool, int8, uint8, int16,
//                               uint16, int32, uint32, int64, uint64, float32,
//                               float64, complex64, complex128; data the
//                               little-endian elements in C order, exactly
//                               product(dims) x itemsize bytes, at most 32 dims
//   ext 2  remote reference     body: the object id, 8 bytes big-endian
//   ext 3  complex              body: 16 bytes, real then imaginary part,
//                               float 64 little-endian
//   ext 4  tuple                body: a MessagePack array
//   ext 5  set                  body: a MessagePack array
//
// Decoding builds plain data only: any other extension type, a remote
// reference where none is allowed, nesting deeper than MAX_DEPTH (ext
// bodies count as one level), trailing bytes, invalid text or a truncated
// encoding raise ValueError and nothing is returned.

#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <ferrask/platform/options.hpp>

namespace ferrask::drivers {

// Nesting of lists, tuples, sets, mappings and extension bodies that a
// decoder accepts.
inline constexpr int MAX_DEPTH = 32;

inline constexpr std::int8_t EXT_NDARRAY = 1;
inline constexpr std::int8_t EXT_REMOTE = 2;
inline constexpr std::int8_t EXT_COMPLEX = 3;
inline constexpr std::int8_t EXT_TUPLE = 4;
inline constexpr std::int8_t EXT_SET = 5;

struct Value;

using List = std::vector<Value>;
struct Tuple {
    std::vector<Value> items;
    friend bool operator==(const Tuple&, const Tuple&) = default;
};
struct Set {
    std::vector<Value> items;  // as received; no duplicate check
    friend bool operator==(const Set&, const Set&) = default;
};
struct MapEntry;
using Map = std::vector<MapEntry>;

struct NdArray {
    std::string dtype;
    std::vector<std::uint64_t> shape;
    Bytes data;  // little-endian, C order
    friend bool operator==(const NdArray&, const NdArray&) = default;
};

// An object the service keeps; what can be done with it is up to the
// connection that produced it (see RemoteObject in dravik_rpc.hpp).
class RemoteHandle {
public:
    virtual ~RemoteHandle() = default;
    virtual std::uint64_t id() const = 0;
};
using RemoteRef = std::shared_ptr<RemoteHandle>;

struct Value {
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::complex<double>, std::string, Bytes,
                                 List, Tuple, Set, Map, NdArray, RemoteRef>;
    Storage v;

    // Defined below MapEntry: building the variant needs a mapping's entry
    // type whole.
    Value();
    Value(std::monostate);
    Value(bool b);
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
    Value(T i);
    Value(double d);
    Value(float d);
    Value(std::complex<double> c);
    Value(const char* s);
    Value(std::string s);
    Value(std::string_view s);
    Value(Bytes b);
    Value(List l);
    Value(Tuple t);
    Value(Set s);
    Value(Map m);
    Value(NdArray a);
    Value(RemoteRef r);

    bool isNone() const { return std::holds_alternative<std::monostate>(v); }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(v);
    }
    template <class T>
    const T& as() const {
        return std::get<T>(v);
    }

    friend bool operator==(const Value& a, const Value& b);
};

struct MapEntry {
    Value key;
    Value value;
    friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

inline Value::Value() = default;
inline Value::Value(std::monostate) {}
inline Value::Value(bool b) : v(b) {}
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
inline Value::Value(T i) : v(static_cast<std::int64_t>(i)) {}
inline Value::Value(double d) : v(d) {}
inline Value::Value(float d) : v(static_cast<double>(d)) {}
inline Value::Value(std::complex<double> c) : v(c) {}
inline Value::Value(const char* s) : v(std::string(s)) {}
inline Value::Value(std::string s) : v(std::move(s)) {}
inline Value::Value(std::string_view s) : v(std::string(s)) {}
inline Value::Value(Bytes b) : v(std::move(b)) {}
inline Value::Value(List l) : v(std::move(l)) {}
inline Value::Value(Tuple t) : v(std::move(t)) {}
inline Value::Value(Set s) : v(std::move(s)) {}
inline Value::Value(Map m) : v(std::move(m)) {}
inline Value::Value(NdArray a) : v(std::move(a)) {}
inline Value::Value(RemoteRef r) : v(std::move(r)) {}

// The kind of a value as the service's users know it: "NoneType", "bool",
// "int", "float", "complex", "str", "bytes", "list", "tuple", "set", "dict",
// "ndarray", "RemoteObject".
std::string typeName(const Value& v);

// Positional arguments and keyword options of a remote call (keywords in
// order).
using Args = std::vector<Value>;
using Kwargs = std::vector<std::pair<std::string, Value>>;

// ---- MessagePack form

// Appends the encoding of `v` to `out`. A remote reference is written as
// ext 2 when `allow_remote`, else it raises TypeError (it cannot be
// serialised). An array whose data length does not match its dtype and
// shape raises ValueError.
void encodeValue(const Value& v, Bytes& out, bool allow_remote = false);
Bytes encodeValue(const Value& v, bool allow_remote = false);

// Appends the head of an array or map of `n` entries, whose entries the
// caller appends next; for messages written piece by piece.
void encodeArrayHead(std::size_t n, Bytes& out);
void encodeMapHead(std::size_t n, Bytes& out);

// Builds a remote reference from an object id (for decoders that allow
// them).
using RemoteFactory = std::function<RemoteRef(std::uint64_t)>;

// Decodes exactly one value filling all of `data` (see the header comment
// for what is refused). `remote` none: remote references are refused.
Value decodeValue(std::span<const std::uint8_t> data, const RemoteFactory& remote = {});

// ---- JSON text

// The JSON text of `v` as the board-host service's side writes it: ", " and
// ": " separators, non-ASCII text escaped as \uXXXX, floats in their
// shortest round-trip form ("1.0", "1e-05", "NaN", "Infinity"), tuples as
// arrays, mapping keys of kind text, int, float, bool or none turned to text.
// Raises TypeError "Object of type <kind> is not JSON serializable" for
// bytes, complex numbers, sets, numeric arrays and remote references, and
// "keys must be str, int, float, bool or None, not <kind>" for other keys.
std::string jsonText(const Value& v);

}  // namespace ferrask::drivers
