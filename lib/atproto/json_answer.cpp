#include "atproto/json_answer.hpp"

#include <cstddef>
#include <utility>
#include <vector>

#include "atproto/data_value.hpp"
#include "atproto/decode_budget.hpp"

namespace atproto {
namespace {

using Json = nlohmann::json;

// A member of an object is a node of its tree: the key and the value, below
// the node's colour and three links.
constexpr std::size_t object_node_size = sizeof(Json::object_t::value_type) + 4 * sizeof(void*);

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
    error_ = JsonAnswerError{true, error.what()};
    return false;
  }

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
  if (!Json::sax_parse(body, &builder)) return std::unexpected(std::move(builder).error());
  return builder.take();
}

}  // namespace atproto
