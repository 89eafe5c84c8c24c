// OpenAPI schema model, its ordered writer and the component registry.
#include "core/openapi.hpp"

#include <cmath>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"

namespace tolvane_core::openapi {

// Leaves `form_` at its default. An empty `fmt` means no format, so the key is left out rather
// than written as an empty string.
Schema Schema::of_type(std::string_view type, std::string_view fmt) {
  Schema s;
  s.types_.emplace_back(type);
  if (!fmt.empty()) s.format_ = std::string(fmt);
  return s;
}

// Keeps the type and format of `int32` and adds a lower bound, which is written as `"minimum": 0`.
Schema Schema::uint32() {
  Schema s = int32();
  s.minimum_ = 0;
  return s;
}

Schema Schema::uint64() {
  Schema s = int64();
  s.minimum_ = 0;
  return s;
}

// A map is an object with no named properties: `additionalProperties` describes each value and
// `propertyNames` the keys. The schemas sit in vectors of at most one element because a class
// cannot hold itself by value.
Schema Schema::map_of(Schema values) {
  Schema s = object();
  s.additional_.push_back(std::move(values));
  s.property_names_.push_back(string());
  return s;
}

// Puts in exactly one item schema, which `write` relies on when it takes `items_.front()`.
Schema Schema::array(Schema items) {
  Schema s;
  s.form_ = Form::Array;
  s.types_.emplace_back("array");
  s.items_.push_back(std::move(items));
  return s;
}

Schema Schema::ref(std::string_view component) {
  Schema s;
  s.form_ = Form::Ref;
  s.ref_ = std::string(component);
  return s;
}

Schema Schema::one_of(std::vector<Schema> members) {
  Schema s;
  s.form_ = Form::OneOf;
  s.members_ = std::move(members);
  return s;
}

Schema Schema::all_of(std::vector<Schema> members) {
  Schema s;
  s.form_ = Form::AllOf;
  s.members_ = std::move(members);
  return s;
}

Schema Schema::any_of(std::vector<Schema> members) {
  Schema s;
  s.form_ = Form::AnyOf;
  s.members_ = std::move(members);
  return s;
}

// How null is admitted depends on the form. A reference becomes `oneOf` [null, reference], an
// existing `oneOf` or `anyOf` gets a null member in front, and a typed schema gets "null" at the
// end of its type list. Apply it once to a `oneOf`: a second null member would make null match
// twice, and `oneOf` accepts exactly one match.
Schema Schema::nullable(Schema s) {
  switch (s.form_) {
    case Form::Ref: return one_of({of_type("null"), std::move(s)});
    case Form::OneOf:
    case Form::AnyOf:
    case Form::AllOf: {
      // `allOf` has to be wrapped: a null member inside it would demand a value that is null and
      // fits the other members as well.
      if (s.form_ == Form::AllOf) return one_of({of_type("null"), std::move(s)});
      s.members_.insert(s.members_.begin(), of_type("null"));
      return s;
    }
    case Form::Object:
    case Form::Array:
      if (s.types_.empty()) return s;  // any value already admits null
      // Makes a repeated call harmless: `["string", "null"]` stays as it is.
      if (s.types_.back() != "null") s.types_.emplace_back("null");
      return s;
  }
  return s;
}

// Declaring a name again replaces its schema, but `required_` only grows: an earlier required
// entry stays, and passing `req` twice lists the name twice.
Schema& Schema::prop(std::string_view name, Schema s, bool req) {
  properties_.insert_or_assign(std::string(name), std::move(s));
  if (req) required_.emplace_back(name);
  return *this;
}
// Like the other setters, this overwrites the earlier value and returns the object itself for
// chaining. On a temporary, that reference is valid only until the end of the full expression.
Schema& Schema::describe(std::string_view text) {
  description_ = std::string(text);
  return *this;
}
Schema& Schema::title(std::string_view text) {
  title_ = std::string(text);
  return *this;
}
Schema& Schema::format(std::string_view text) {
  format_ = std::string(text);
  return *this;
}
Schema& Schema::default_value(json::Value v) {
  default_ = std::move(v);
  return *this;
}
Schema& Schema::example(json::Value v) {
  example_ = std::move(v);
  return *this;
}
Schema& Schema::enum_values(std::vector<json::Value> values) {
  enum_ = std::move(values);
  return *this;
}
// The two overloads exclude each other. Each clears what the other has set, so the last call
// decides.
Schema& Schema::additional_properties(Schema s) {
  additional_.clear();
  additional_.push_back(std::move(s));
  additional_bool_.reset();
  return *this;
}
Schema& Schema::additional_properties(bool allowed) {
  additional_.clear();
  additional_bool_ = allowed;
  return *this;
}
Schema& Schema::property_names(Schema s) {
  property_names_.clear();
  property_names_.push_back(std::move(s));
  return *this;
}
Schema& Schema::prefix_items(std::vector<Schema> items) {
  prefix_items_ = std::move(items);
  return *this;
}
Schema& Schema::content_media_type(std::string_view media) {
  content_media_type_ = std::string(media);
  return *this;
}
Schema& Schema::minimum(double v) {
  minimum_ = v;
  return *this;
}
Schema& Schema::maximum(double v) {
  maximum_ = v;
  return *this;
}
Schema& Schema::min_length(std::uint64_t n) {
  min_length_ = n;
  return *this;
}
Schema& Schema::max_length(std::uint64_t n) {
  max_length_ = n;
  return *this;
}
Schema& Schema::min_items(std::uint64_t n) {
  min_items_ = n;
  return *this;
}
Schema& Schema::max_items(std::uint64_t n) {
  max_items_ = n;
  return *this;
}
Schema& Schema::read_only(bool b) {
  read_only_ = b;
  return *this;
}

namespace {
// Writes whole limits as integers, so 0.0 becomes `0`, while 0.5 stays a float. The bound of
// 9.0e15 lies just below 2^53, where each whole double is exact, and keeps the cast within the
// range of int64.
void write_limit(json::Writer& w, std::string_view key, double v) {
  w.key(key);
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15)
    w.int_value(static_cast<std::int64_t>(v));
  else
    w.float_value(v);
}
}  // namespace

// Writes the schema recursively, with one branch per form and a fixed key order in each. The order
// differs between branches: an array puts `example` before `default`, the others that write both
// do the reverse. A branch leaves out settings it has no line for, so a format, an enum or a
// numeric limit reaches the output only through the Object branch, and a default on a bare
// reference is not written.
void Schema::write(json::Writer& w) const {
  auto write_type = [&] {
    if (types_.empty()) return;
    w.key("type");
    if (types_.size() == 1) {
      w.string_value(types_[0]);
    } else {
      w.begin_array();
      for (const auto& t : types_) w.string_value(t);
      w.end_array();
    }
  };
  w.begin_object();
  switch (form_) {
    case Form::Ref: {
      std::string r(kRefPrefix);
      r += ref_;
      w.field("$ref", r);
      if (description_) w.field("description", *description_);
      break;
    }
    case Form::OneOf:
    case Form::AllOf:
    case Form::AnyOf: {
      w.key(form_ == Form::OneOf ? "oneOf" : form_ == Form::AllOf ? "allOf" : "anyOf");
      w.begin_array();
      for (const auto& m : members_) m.write(w);
      w.end_array();
      write_type();
      if (title_ && form_ != Form::AnyOf) w.field("title", *title_);
      if (description_) w.field("description", *description_);
      if (default_) w.field("default", *default_);
      if (example_) w.field("example", *example_);
      break;
    }
    case Form::Array: {
      write_type();
      if (title_) w.field("title", *title_);
      w.key("items");
      items_.front().write(w);
      if (!prefix_items_.empty()) {
        w.key("prefixItems");
        w.begin_array();
        for (const auto& m : prefix_items_) m.write(w);
        w.end_array();
      }
      if (description_) w.field("description", *description_);
      if (example_) w.field("example", *example_);
      if (default_) w.field("default", *default_);
      if (max_items_) w.field("maxItems", *max_items_);
      if (min_items_) w.field("minItems", *min_items_);
      break;
    }
    case Form::Object: {
      write_type();
      if (title_) w.field("title", *title_);
      if (format_) w.field("format", *format_);
      if (description_) w.field("description", *description_);
      if (default_) w.field("default", *default_);
      if (!enum_.empty()) {
        w.key("enum");
        w.begin_array();
        for (const auto& e : enum_) w.tree_value(e);
        w.end_array();
      }
      if (!required_.empty()) w.field("required", required_);
      if (!properties_.empty()) {
        w.key("properties");
        w.begin_object();
        for (const auto& [k, s] : properties_) {
          w.key(k);
          s.write(w);
        }
        w.end_object();
      }
      // A schema takes precedence over the boolean, and with neither set the key is left out.
      if (!additional_.empty()) {
        w.key("additionalProperties");
        additional_.front().write(w);
      } else if (additional_bool_) {
        w.field("additionalProperties", *additional_bool_);
      }
      if (!property_names_.empty()) {
        w.key("propertyNames");
        property_names_.front().write(w);
      }
      if (example_) w.field("example", *example_);
      if (read_only_) w.field("readOnly", true);
      if (maximum_) write_limit(w, "maximum", *maximum_);
      if (minimum_) write_limit(w, "minimum", *minimum_);
      if (max_length_) w.field("maxLength", *max_length_);
      if (min_length_) w.field("minLength", *min_length_);
      if (content_media_type_) w.field("contentMediaType", *content_media_type_);
      break;
    }
  }
  w.end_object();
}

std::string Schema::to_json() const {
  json::Writer w;
  write(w);
  return w.take();
}

// Goes through the JSON text, so the tree holds just what `to_json` writes.
json::Value Schema::to_value() const {
  // The writer's text is always valid JSON, so a parse cannot fail; fall back to null defensively.
  auto v = json::parse(to_json());
  return v ? std::move(*v) : json::Value();
}

Schema id_schema() { return Schema::string(); }
Schema i64_schema() { return Schema::int64(); }

// The last schema stored under a name wins. This is what lets component lists repeat a name, as
// "i64" does in `run_components`.
void Components::put(std::string_view name, Schema s) { map_.insert_or_assign(std::string(name), std::move(s)); }

void Components::put_all(const NamedSchemas& list) {
  for (const auto& [n, s] : list) put(n, s);
}

// The first schema wins here, in contrast to `put`; false tells the caller that the name was taken
// and `s` was dropped.
bool Components::put_once(std::string_view name, Schema s) {
  if (contains(name)) return false;
  map_.emplace(std::string(name), std::move(s));
  return true;
}

// The pointer refers to the entry inside the registry, which keeps ownership, so it must not
// outlive the registry.
const Schema* Components::find(std::string_view name) const noexcept {
  auto it = map_.find(name);
  return it == map_.end() ? nullptr : &it->second;
}

// References are not checked against the registered names, so each component list has to be
// complete.
void Components::write(json::Writer& w) const {
  w.begin_object();
  for (const auto& [k, s] : map_) {
    w.key(k);
    s.write(w);
  }
  w.end_object();
}

json::Value Components::to_value() const {
  json::Writer w;
  write(w);
  auto v = json::parse(w.str());
  return v ? std::move(*v) : json::Value();
}

}  // namespace tolvane_core::openapi
