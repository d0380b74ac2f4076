#include "ground/untrusted_json.h"

#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "ground/text.h"

namespace sorv_lib {

namespace {

// The library's message without its "[json.exception.parse_error.101] " prefix.
std::string reader_message(std::string_view what) {
  if (auto end = what.find("] "); what.starts_with("[json.exception") && end != what.npos) {
    what.remove_prefix(end + 2);
  }
  // The message quotes the last bytes read, which in a binary file are no text: logs and pages
  // get them replaced.
  return utf8_lossy(what);
}

// Builds the value from the parser's events and stops the parse as soon as a limit is passed.
// Every new value goes straight into its place: the open containers are never copied, and an
// object's keys are found through an index, so the work stays linear in the text.
template <typename Json>
class LimitedBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;
  using object_t = typename Json::object_t;
  using array_t = typename Json::array_t;

  explicit LimitedBuilder(const JsonLimits& limits) : limits_(limits) {}

  bool null() { return place(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return place(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return place(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return place(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return place(Json(v)) != nullptr; }
  bool string(string_t& v) { return place(Json(std::move(v))) != nullptr; }
  bool binary(binary_t& v) { return place(Json::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& frame = open_.back();
    auto& object = frame.value->template get_ref<object_t&>();
    if (Json* existing = find(frame, object, k)) {
      if (limits_.refuse_duplicate_top_keys && open_.size() == 1) {
        return refuse(fmt::format("duplicate field `{}`", k));
      }
      *existing = Json();  // the last of two equal keys wins
      pending_ = existing;
      return true;
    }
    if (object.size() >= limits_.max_object_keys) {
      return refuse(fmt::format("an object with more than {} keys", limits_.max_object_keys));
    }
    pending_ = &insert(frame, object, std::move(k));
    return true;
  }

  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    if (error_.empty()) error_ = reader_message(ex.what());
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* value;
    std::unordered_map<std::string, std::size_t> index;  // objects: key -> position
  };

  bool refuse(std::string why) {
    error_ = std::move(why);
    return false;
  }

  // Puts a finished or freshly opened value where the text says; its address stays valid
  // while it is open, since its parent grows only after it is closed.
  Json* place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back().value;
    if (parent.is_array()) {
      auto& items = parent.template get_ref<array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *pending_ = std::move(value);
    return pending_;
  }

  bool open(Json&& empty) {
    if (open_.size() >= limits_.max_depth) {
      return refuse(fmt::format("nesting deeper than {} levels", limits_.max_depth));
    }
    Json* value = place(std::move(empty));
    open_.push_back(Frame{value, {}});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  // `ordered_json` keeps an object as a vector of pairs, searched from the front: its keys
  // are found through the frame's index instead. `json` keeps a std::map.
  static constexpr bool kOrdered =
      std::is_base_of_v<std::vector<typename object_t::value_type>, object_t>;

  static Json* find(Frame& frame, object_t& object, const string_t& k) {
    if constexpr (kOrdered) {
      auto found = frame.index.find(k);
      if (found == frame.index.end()) return nullptr;
      return &static_cast<std::vector<typename object_t::value_type>&>(object)[found->second]
                  .second;
    } else {
      (void)frame;
      auto found = object.find(k);
      return found == object.end() ? nullptr : &found->second;
    }
  }

  static Json& insert(Frame& frame, object_t& object, string_t&& k) {
    if constexpr (kOrdered) {
      auto& pairs = static_cast<std::vector<typename object_t::value_type>&>(object);
      frame.index.emplace(k, pairs.size());
      pairs.emplace_back(std::move(k), Json());
      return pairs.back().second;
    } else {
      (void)frame;
      return object.emplace(std::move(k), Json()).first->second;
    }
  }

  const JsonLimits& limits_;
  Json root_;
  std::vector<Frame> open_;
  Json* pending_ = nullptr;
  std::string error_;
};

template <typename Json>
Result<Json> parse_limited(std::string_view text, const JsonLimits& limits) {
  LimitedBuilder<Json> builder(limits);
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &builder);
  } catch (const std::exception& e) {
    return fail(AppError::other(reader_message(e.what())));
  }
  if (!ok) {
    return fail(AppError::other(builder.error().empty() ? "invalid JSON" : builder.error()));
  }
  return builder.take();
}

}  // namespace

Result<nlohmann::json> parse_untrusted_json(std::string_view text, const JsonLimits& limits) {
  return parse_limited<nlohmann::json>(text, limits);
}

Result<nlohmann::ordered_json> parse_untrusted_ordered_json(std::string_view text,
                                                            const JsonLimits& limits) {
  return parse_limited<nlohmann::ordered_json>(text, limits);
}

}  // namespace sorv_lib
