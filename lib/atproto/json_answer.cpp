#include "atproto/json_answer.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "atproto/data_value.hpp"
#include "atproto/decode_budget.hpp"
#include "rt/text.hpp"

namespace atproto {
namespace {

using Json = nlohmann::json;

// A member of an object is a node of its tree: the key and the value, below
// the node's colour and three links.
constexpr std::size_t object_node_size = sizeof(Json::object_t::value_type) + 4 * sizeof(void*);

// What nlohmann's lexer holds as it reads, byte by byte. It keeps every byte
// it reads, for its error texts, from the start of one string or number to
// the start of the next (white space, punctuation and literals between them
// count too), and a string's or number's own text once more; both buffers
// grow by doubling. Such a run may be at most max_token_size long, and the
// buffers are charged to the answer's budget as they grow. Where the text is
// no JSON the count errs long (the lexer stops at the first wrong byte),
// never short.
class LexerWatch {
 public:
  explicit LexerWatch(DecodeBudget& budget) : budget_(budget) {}

  // Whether the lexer may take `c` as its next byte. Once it may not,
  // refusal() says why and the text must end there.
  bool admit(char c) {
    if (in_ == In::string) {
      if (c == '\\') in_ = In::escape;
      if (c == '"') in_ = In::between;
    } else if (in_ == In::escape) {
      in_ = In::string;
    } else if (in_ == In::number && is_number_byte(c)) {
      // the same number goes on
    } else if (c == '"') {
      in_ = In::string;
      run_ = 0;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      in_ = In::number;
      run_ = 0;
    } else {
      in_ = In::between;
    }
    if (++run_ <= buffered_) return true;
    if (run_ > max_token_size) return refuse(DecodeBudget::token_refusal());
    buffered_ = std::max<std::size_t>(2 * buffered_, 32);
    if (!budget_.charge_allocation(buffered_) || !budget_.charge_allocation(buffered_)) {
      return refuse(DecodeBudget::refusal());
    }
    return true;
  }

  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  enum class In { between, string, escape, number };

  static bool is_number_byte(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  }

  bool refuse(std::string why) {
    refusal_ = std::move(why);
    return false;
  }

  DecodeBudget& budget_;
  In in_ = In::between;
  std::size_t run_ = 0;       // bytes the lexer holds of the current run
  std::size_t buffered_ = 0;  // what each buffer has been charged for
  std::optional<std::string> refusal_;
};

// The answer's bytes as nlohmann's lexer takes them. Before the lexer gets a
// byte the watch has to admit it; when the watch refuses, the text ends
// there, so the lexer never holds more than the watch allows.
class WatchedText {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  WatchedText(std::string_view text, LexerWatch& watch)
      : at_(text.data()), end_(text.data() + text.size()), watch_(&watch) {
    check();
  }
  static WatchedText end_of(std::string_view text) { return WatchedText(text.data() + text.size()); }

  reference operator*() const { return *at_; }
  WatchedText& operator++() {
    ++at_;
    check();
    return *this;
  }
  WatchedText operator++(int) {
    WatchedText before = *this;
    ++*this;
    return before;
  }
  bool operator==(const WatchedText& other) const { return at_ == other.at_; }

 private:
  explicit WatchedText(const char* end) : at_(end), end_(end) {}

  void check() {
    if (at_ != end_ && !watch_->admit(*at_)) at_ = end_;
  }

  const char* at_;
  const char* end_;
  LexerWatch* watch_ = nullptr;
};

// Builds the tree from the parser's events as nlohmann's own DOM parser does,
// with an explicit stack of the open containers, and charges every slot,
// container, object node and heap text to the budget before it is made.
class BoundedTreeBuilder {
 public:
  bool null() { return add(Json(nullptr)); }
  bool boolean(bool value) { return add(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return add(Json(value)); }
  bool string(Json::string_t& value) {
    if (!charge_allocation(sizeof(Json::string_t)) || !charge_text(value)) return false;
    return add(Json(std::move(value)));
  }
  bool binary(Json::binary_t&) {  // never in JSON text
    error_ = JsonAnswerError{true, "a binary value"};
    return false;
  }

  bool start_object(std::size_t) { return open(Json::value_t::object, sizeof(Json::object_t)); }
  bool key(Json::string_t& key) {
    if (!charge_allocation(object_node_size) || !charge_text(key)) return false;
    // Of a key given twice the last value stays, as with nlohmann's parser.
    member_ = &(*open_.back()->get_ptr<Json::object_t*>())[std::move(key)];
    return true;
  }
  bool end_object() { return close(); }

  bool start_array(std::size_t) { return open(Json::value_t::array, sizeof(Json::array_t)); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    // The text quotes what the lexer held of the answer: cut as any server text.
    error_ = JsonAnswerError{true, rt::shown_text(error.what())};
    return false;
  }

  DecodeBudget& budget() { return budget_; }
  Json take() { return std::move(root_); }
  JsonAnswerError error() && { return std::move(error_); }

 private:
  bool refuse(std::string why) {
    error_ = JsonAnswerError{false, std::move(why)};
    return false;
  }

  bool charge_allocation(std::size_t bytes) {
    return budget_.charge_allocation(bytes) || refuse(DecodeBudget::refusal());
  }
  bool charge_text(const std::string& text) { return budget_.charge_text(text) || refuse(DecodeBudget::refusal()); }

  // Puts a value where the parser is: the root, the next item of the open
  // array, or the member whose key came last. Gives where it went.
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    if (Json::array_t* items = open_.back()->get_ptr<Json::array_t*>()) {
      if (!budget_.make_room(*items)) {
        refuse(DecodeBudget::refusal());
        return nullptr;
      }
      items->push_back(std::move(value));
      return &items->back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool add(Json value) { return place(std::move(value)) != nullptr; }

  bool open(Json::value_t kind, std::size_t size) {
    if (open_.size() >= max_data_depth) return refuse(nesting_refusal());
    if (!charge_allocation(size)) return false;
    // A container's address holds while it is open: its parent takes no
    // other value until it closes.
    Json* container = place(Json(kind));
    if (container == nullptr) return false;
    open_.push_back(container);
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  DecodeBudget budget_;
  Json root_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;
  JsonAnswerError error_;
};

}  // namespace

std::expected<nlohmann::json, JsonAnswerError> parse_json_answer(std::string_view body) {
  BoundedTreeBuilder builder;
  LexerWatch watch(builder.budget());
  const bool read = Json::sax_parse(WatchedText(body, watch), WatchedText::end_of(body), &builder);
  // A text cut short by the watch may even read as a whole value: never keep it.
  if (watch.refusal()) return std::unexpected(JsonAnswerError{false, *watch.refusal()});
  if (!read) return std::unexpected(std::move(builder).error());
  return builder.take();
}

}  // namespace atproto
