#include <ferrask/platform/json_input.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <ferrask/platform/errors.hpp>

namespace ferrask::platform {

void throwJsonTooDeep(int maxDepth) {
    throw ValueError("JSON嵌套层数超过上限" + std::to_string(maxDepth));
}

namespace detail {
namespace {

// Positions of an ordered object's keys by hash. Open addressing over
// positions, since the keys themselves move whenever the member vector grows.
class KeyIndex {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    bool active() const { return !slots_.empty(); }

    template <class Members>
    std::size_t find(const Members& members, std::string_view key, std::size_t hash) const {
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.pos == npos) return npos;
            if (s.hash == hash && members[s.pos].first == key) return s.pos;
        }
    }

    void insert(std::size_t hash, std::size_t pos) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        place(hash, pos);
        ++count_;
    }

private:
    struct Slot {
        std::size_t hash = 0;
        std::size_t pos = npos;
    };

    void place(std::size_t hash, std::size_t pos) {
        std::size_t i = hash & mask_;
        while (slots_[i].pos != npos) i = (i + 1) & mask_;
        slots_[i] = {hash, pos};
    }

    void grow() {
        std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::max<std::size_t>(64, slots_.size() * 2)));
        mask_ = slots_.size() - 1;
        for (const Slot& s : old)
            if (s.pos != npos) place(s.hash, s.pos);
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;
};

std::size_t keyHash(std::string_view key) { return std::hash<std::string_view>{}(key); }

// Builds the value from nlohmann's SAX events. ordered_json's own insertion
// scans every key of the object, which makes a program of N segments cost
// N² string compares; here a new key is appended straight to the members
// and a repeated one is found by a short scan while the object is small,
// by the index once it is not.
template <class J>
class DomBuilder {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    DomBuilder(J& root, int maxDepth, RepeatedKeys repeated) : root_(root), maxDepth_(maxDepth), repeated_(repeated) {}

    bool null() {
        put(J(nullptr));
        return true;
    }
    bool boolean(bool v) {
        put(J(v));
        return true;
    }
    bool number_integer(number_integer_t v) {
        put(J(v));
        return true;
    }
    bool number_unsigned(number_unsigned_t v) {
        put(J(v));
        return true;
    }
    bool number_float(number_float_t v, const string_t&) {
        put(J(v));
        return true;
    }
    // The lexer clears its buffer before the next token, so its text can be taken.
    bool string(string_t& v) {
        put(J(std::move(v)));
        return true;
    }
    bool binary(binary_t& v) {
        put(J(std::move(v)));
        return true;
    }

    bool start_object(std::size_t) {
        open(J::value_t::object);
        return true;
    }
    bool start_array(std::size_t) {
        open(J::value_t::array);
        return true;
    }
    bool end_object() {
        frames_.pop_back();
        return true;
    }
    bool end_array() {
        frames_.pop_back();
        return true;
    }

    bool key(string_t& k) {
        Frame& f = frames_.back();
        auto& object = f.value->template get_ref<typename J::object_t&>();
        if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
            // The vector under ordered_map: its own operator[] would scan.
            auto& members = static_cast<typename J::object_t::Container&>(object);
            std::size_t pos = KeyIndex::npos;
            std::size_t hash = 0;
            if (f.index.active()) {
                hash = keyHash(k);
                pos = f.index.find(members, k, hash);
            } else {
                for (std::size_t i = 0; i < members.size(); ++i)
                    if (members[i].first == k) {
                        pos = i;
                        break;
                    }
            }
            if (pos != KeyIndex::npos) {
                if (repeated_ == RepeatedKeys::refuse) throwRepeated(k);
                // A repeated key keeps its place; its value is replaced.
                member_ = &members[pos].second;
                memberKey_ = &members[pos].first;
                return true;
            }
            members.emplace_back(std::move(k), J());
            if (f.index.active()) {
                f.index.insert(hash, members.size() - 1);
            } else if (members.size() > kScanLimit) {
                for (std::size_t i = 0; i < members.size(); ++i) f.index.insert(keyHash(members[i].first), i);
            }
            member_ = &members.back().second;
            memberKey_ = &members.back().first;
        } else {
            // try_emplace leaves `k` alone when the key is there already.
            auto [it, added] = object.try_emplace(std::move(k));
            if (!added && repeated_ == RepeatedKeys::refuse) throwRepeated(k);
            member_ = &it->second;
            memberKey_ = &it->first;
        }
        return true;
    }

    // Rethrows the parser's own exception with its own type.
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        throw ex;
    }

private:
    // Objects up to this many keys are searched by scanning them.
    static constexpr std::size_t kScanLimit = 24;

    struct Frame {
        J* value;
        KeyIndex index;
        // The key this container is the value of; null at the top and in
        // arrays. Open containers never move, nor do their keys.
        const string_t* key;
    };

    [[noreturn]] void throwRepeated(const string_t& k) const {
        const Frame& f = frames_.back();
        std::string where = "at the top level";
        if (f.key) {
            where = "in \"" + *f.key + "\"";
        } else if (frames_.size() > 1) {
            where = "in an array element";
        }
        throw ValueError("key \"" + k + "\" given twice " + where);
    }

    // Stores `v` where the parse stands: the root, the next element of the
    // open array or the value of the key just read. Containers that are open
    // are never grown, so the pointers on the stack stay valid.
    J* put(J&& v) {
        if (frames_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        J& top = *frames_.back().value;
        if (top.is_array()) {
            auto& elements = top.template get_ref<typename J::array_t&>();
            elements.push_back(std::move(v));
            return &elements.back();
        }
        *member_ = std::move(v);
        return member_;
    }

    void open(typename J::value_t kind) {
        // Checked before the container is built: `frames_` holds the
        // containers already open around this one.
        if (std::cmp_greater_equal(frames_.size(), maxDepth_)) throwJsonTooDeep(maxDepth_);
        const string_t* key = !frames_.empty() && frames_.back().value->is_object() ? memberKey_ : nullptr;
        J* value = put(J(kind));
        frames_.push_back(Frame{value, {}, key});
    }

    J& root_;
    const int maxDepth_;
    const RepeatedKeys repeated_;
    std::vector<Frame> frames_;
    J* member_ = nullptr;
    const string_t* memberKey_ = nullptr;
};

template <class J, class Input>
J parseWith(Input&& input, int maxDepth, RepeatedKeys repeated) {
    J result;
    DomBuilder<J> builder(result, maxDepth, repeated);
    J::sax_parse(std::forward<Input>(input), &builder);
    return result;
}

}  // namespace

nlohmann::ordered_json parseText(std::string_view text, int maxDepth, std::type_identity<nlohmann::ordered_json>,
                                 RepeatedKeys repeated) {
    return parseWith<nlohmann::ordered_json>(text, maxDepth, repeated);
}
nlohmann::json parseText(std::string_view text, int maxDepth, std::type_identity<nlohmann::json>,
                         RepeatedKeys repeated) {
    return parseWith<nlohmann::json>(text, maxDepth, repeated);
}
nlohmann::ordered_json parseText(std::istream& in, int maxDepth, std::type_identity<nlohmann::ordered_json>,
                                 RepeatedKeys repeated) {
    return parseWith<nlohmann::ordered_json>(in, maxDepth, repeated);
}
nlohmann::json parseText(std::istream& in, int maxDepth, std::type_identity<nlohmann::json>,
                         RepeatedKeys repeated) {
    return parseWith<nlohmann::json>(in, maxDepth, repeated);
}

}  // namespace detail
}  // namespace ferrask::platform
