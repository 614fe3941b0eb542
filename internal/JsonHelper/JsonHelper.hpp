#pragma once
// An editable JSON object (or array) built from a record, extended with Set and written with
// Marshal as compact JSON with keys in ascending byte order.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/JsonHelper/json_writer.hpp"
#include "internal/logger/logger.hpp"

namespace rc::jsonhelper {

class JsonHelper {
 public:
  // A record (anything whose JSON form is an object) gives object mode, a fixed-length array
  // gives array mode, anything else a builder that writes null. Numbers become doubles.
  template <class T>
  static JsonHelper From(const T& value) {
    JsonHelper h;
    nlohmann::json j = ToGeneric(nlohmann::json(value));
    if (j.is_object()) {
      h.Objects = std::move(j);
    } else if (j.is_array()) {
      h.ObjectsArray = std::move(j);
    }
    return h;
  }

  // Object mode: sets `key`. One value replaces the entry, several make it a list, none change
  // nothing.
  template <class... Values>
  JsonHelper& Set(std::string_view key, const Values&... values) {
    if constexpr (sizeof...(Values) == 0) {
      return *this;
    } else {
      if (!Objects) {
        logger::Println("JsonHelper::Set::", std::string("key is text but the builder holds no object"));
        return *this;
      }
      ObjectsArray.reset();
      (*Objects)[std::string(key)] = Combine(values...);
      return *this;
    }
  }

  // Array mode: sets element `index`, which must lie inside the array.
  template <class... Values>
  JsonHelper& Set(std::size_t index, const Values&... values) {
    if constexpr (sizeof...(Values) == 0) {
      return *this;
    } else {
      if (!ObjectsArray || index >= ObjectsArray->size()) {
        logger::Println("JsonHelper::Set::", std::string("index outside the array"), index);
        return *this;
      }
      (*ObjectsArray)[index] = Combine(values...);
      return *this;
    }
  }

  std::string Marshal() const;

  std::optional<nlohmann::json> Objects;
  std::optional<nlohmann::json> ObjectsArray;

 private:
  static nlohmann::json ToGeneric(nlohmann::json j);

  template <class V>
  static nlohmann::json Value(const V& v) {
    if constexpr (std::is_same_v<V, JsonHelper>) {
      if (v.Objects) return *v.Objects;
      if (v.ObjectsArray) return *v.ObjectsArray;
      return nullptr;
    } else {
      return ToGeneric(nlohmann::json(v));
    }
  }

  template <class... Values>
  static nlohmann::json Combine(const Values&... values) {
    if constexpr (sizeof...(Values) == 1) {
      return Value(values...);
    } else {
      nlohmann::json list = nlohmann::json::array();
      (list.push_back(Value(values)), ...);
      return list;
    }
  }
};

}  // namespace rc::jsonhelper
