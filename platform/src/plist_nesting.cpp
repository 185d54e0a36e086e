#include "plist_nesting.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace velloro::platform::plist_nesting {
namespace {

constexpr std::string_view binary_magic = "bplist00";
constexpr std::size_t trailer_bytes = 32;

// The element depth of an XML document. Comments, CDATA sections, processing instructions and
// declarations (with an internal subset) hold no elements; a '>' inside a quoted attribute value
// does not end its tag. A document that ends inside a construct is left to the reader to refuse.
Verdict measure_xml(std::string_view s, std::size_t limit) {
    std::size_t depth = 0;
    auto skip_past = [&](std::size_t from, std::string_view end) {
        auto at = s.find(end, from);
        return at == std::string_view::npos ? at : at + end.size();
    };
    for (std::size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i)) {
        const std::string_view rest = s.substr(i);
        if (rest.starts_with("<!--")) {
            i = skip_past(i + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            i = skip_past(i + 9, "]]>");
        } else if (rest.starts_with("<?")) {
            i = skip_past(i + 2, "?>");
        } else {
            const bool declaration = rest.starts_with("<!");
            std::size_t brackets = 0;
            char quote = 0;
            std::size_t j = i + 1;
            for (; j < s.size(); ++j) {
                const char c = s[j];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (declaration && c == '[') {
                    ++brackets;
                } else if (declaration && c == ']') {
                    if (brackets > 0) --brackets;
                } else if (c == '>' && brackets == 0) {
                    break;
                }
            }
            if (j >= s.size()) return Verdict::Within;
            if (!declaration) {
                if (rest.starts_with("</")) {
                    if (depth > 0) --depth;
                } else if (s[j - 1] != '/' && ++depth > limit) {
                    return Verdict::TooDeep;
                }
            }
            i = j + 1;
        }
        if (i == std::string_view::npos) return Verdict::Within;
    }
    return Verdict::Within;
}

std::uint64_t big_endian(const char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(p[k]);
    return v;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The object graph of a binary property list: the offset table and the references of the
// containers (arrays, sets, dictionaries), checked to stay inside the document.
class BinaryList {
public:
    static constexpr std::uint64_t malformed = std::numeric_limits<std::uint64_t>::max();

    bool open(std::string_view s) {
        s_ = s;
        if (s.size() < binary_magic.size() + trailer_bytes) return false;
        const char* t = s.data() + s.size() - trailer_bytes;
        offset_size_ = static_cast<unsigned char>(t[6]);
        ref_size_ = static_cast<unsigned char>(t[7]);
        objects_ = big_endian(t + 8, 8);
        root_ = big_endian(t + 16, 8);
        table_ = big_endian(t + 24, 8);
        end_ = s.size() - trailer_bytes;
        if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) return false;
        if (objects_ == 0 || root_ >= objects_) return false;
        if (table_ < binary_magic.size() || table_ > end_) return false;
        return objects_ <= (end_ - table_) / offset_size_;
    }

    std::uint64_t objects() const { return objects_; }
    std::uint64_t root() const { return root_; }

    struct Container {
        bool is_container = false;
        std::uint64_t refs = 0;  // references that follow
        std::size_t at = 0;      // where they start
    };

    // Whether the object is a container and where its references lie; false when it cannot be read.
    bool container(std::uint64_t index, Container& out) const {
        const std::uint64_t offset = big_endian(s_.data() + table_ + index * offset_size_, offset_size_);
        if (offset < binary_magic.size() || offset >= table_) return false;
        const auto marker = static_cast<unsigned char>(s_[offset]);
        const unsigned type = marker >> 4;
        out = {};
        if (type != 0xA && type != 0xC && type != 0xD) return true;
        std::uint64_t count = marker & 0x0F;
        std::size_t at = static_cast<std::size_t>(offset) + 1;
        if (count == 0x0F) {
            // The count follows as an integer object of 1, 2, 4 or 8 bytes.
            if (at >= table_) return false;
            const auto int_marker = static_cast<unsigned char>(s_[at]);
            if ((int_marker >> 4) != 0x1 || (int_marker & 0x0F) > 3) return false;
            const std::size_t bytes = std::size_t{1} << (int_marker & 0x0F);
            if (table_ - at - 1 < bytes) return false;
            count = big_endian(s_.data() + at + 1, bytes);
            at += 1 + bytes;
        }
        if (type == 0xD) {
            if (count > std::numeric_limits<std::uint64_t>::max() / 2) return false;
            count *= 2;  // the keys, then the values
        }
        if (at > table_ || count > (table_ - at) / ref_size_) return false;
        out = {true, count, at};
        return true;
    }

    std::uint64_t reference(const Container& c, std::uint64_t k) const {
        const std::uint64_t ref = big_endian(s_.data() + c.at + k * ref_size_, ref_size_);
        return ref < objects_ ? ref : malformed;
    }

private:
    std::string_view s_;
    std::size_t offset_size_ = 0, ref_size_ = 0;
    std::uint64_t objects_ = 0, root_ = 0, table_ = 0, end_ = 0;
};

// Depth and expanded size over the object graph, depth first without recursion; each object is
// measured once, so shared references cost nothing here, however often libplist would copy them.
Verdict measure_binary(std::string_view s, Limits limits) {
    BinaryList list;
    if (!list.open(s)) return Verdict::Malformed;
    enum : unsigned char { Unseen, Open, Done };
    std::vector<unsigned char> state(list.objects(), Unseen);
    std::vector<std::uint64_t> values(list.objects(), 0);
    std::vector<std::uint32_t> depth(list.objects(), 0);

    struct Frame {
        std::uint64_t object;
        BinaryList::Container container;
        std::uint64_t next = 0;
        std::uint32_t depth = 0;   // deepest child so far
        std::uint64_t values = 1;  // itself and its children so far
    };
    std::vector<Frame> stack;
    // Opens an object: a leaf is measured at once, a container is pushed.
    auto enter = [&](std::uint64_t object) -> std::optional<Verdict> {
        BinaryList::Container c;
        if (!list.container(object, c)) return Verdict::Malformed;
        if (!c.is_container) {
            state[object] = Done;
            values[object] = 1;
            return std::nullopt;
        }
        if (stack.size() + 1 > limits.depth) return Verdict::TooDeep;
        state[object] = Open;
        stack.push_back(Frame{object, c});
        return std::nullopt;
    };
    if (auto v = enter(list.root())) return *v;
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next < f.container.refs) {
            const std::uint64_t child = list.reference(f.container, f.next++);
            if (child == BinaryList::malformed) return Verdict::Malformed;
            if (state[child] == Open) return Verdict::Malformed;  // a list that contains itself
            if (state[child] == Unseen)
                if (auto v = enter(child)) return *v;
            if (state[child] == Done) {
                Frame& top = stack.back();
                top.depth = std::max(top.depth, depth[child]);
                top.values = saturating_add(top.values, values[child]);
            }
            continue;
        }
        const Frame done = f;
        stack.pop_back();
        state[done.object] = Done;
        depth[done.object] = done.depth + 1;
        values[done.object] = done.values;
        if (done.values > limits.values) return Verdict::TooLarge;
        if (!stack.empty()) {
            Frame& parent = stack.back();
            parent.depth = std::max(parent.depth, depth[done.object]);
            parent.values = saturating_add(parent.values, done.values);
        }
    }
    return Verdict::Within;
}

}  // namespace

bool is_binary(std::string_view bytes) { return bytes.starts_with(binary_magic); }

Verdict measure(std::string_view bytes, Limits limits) {
    if (is_binary(bytes)) return measure_binary(bytes, limits);
    return measure_xml(bytes, limits.depth);
}

}  // namespace velloro::platform::plist_nesting
