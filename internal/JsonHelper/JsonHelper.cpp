/*
 * ToGeneric recursively turns every number into a double. Marshal writes the array when one is
 * held, else the object, else null.
 */
#include "internal/JsonHelper/JsonHelper.hpp"

namespace rc::jsonhelper {

nlohmann::json JsonHelper::ToGeneric(nlohmann::json j) {
  if (j.is_number()) return j.get<double>();
  if (j.is_structured()) {
    for (auto& e : j) e = ToGeneric(std::move(e));
  }
  return j;
}

std::string JsonHelper::Marshal() const {
  if (ObjectsArray) return WriteCompact(*ObjectsArray);
  if (Objects) return WriteCompact(*Objects);
  return "null";
}

}  // namespace rc::jsonhelper
