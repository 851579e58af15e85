/*
 * Joins a row's three flags into one CLucene field configuration.
 */
#include "index/LessonSchemaField.h"

namespace veltaro {

int LessonSchemaField::fieldConfig() const {
    return static_cast<int>(store_) | static_cast<int>(index_) | static_cast<int>(termVector_);
}

}  // namespace veltaro
