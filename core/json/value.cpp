/*
 * Looks up an object member without copying: the result points into the map that holds it.
 */
#include "core/json/value.h"

namespace kiv::json {

const Value* Value::find(std::string_view key) const {
    const Object* object = if_object();
    if (object == nullptr)
        return nullptr;
    const auto found = object->find(key);
    return found == object->end() ? nullptr : &found->second;
}

} // namespace kiv::json
