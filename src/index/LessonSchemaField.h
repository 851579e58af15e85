#pragma once

#include <CLucene.h>

#include <map>
#include <string>

namespace veltaro {

// One row of the index document schema: a field name, its store flag, its index mode and
// whether every document must carry it. Rows are made only by the schema table.
class LessonSchemaField {
  public:
    using Store = lucene::document::Field::Store;
    using Index = lucene::document::Field::Index;

    LessonSchemaField(std::string name, Store store, Index index, bool required)
        : name_(std::move(name)), store_(store), index_(index), required_(required) {}

    const std::string& name() const { return name_; }
    Store store() const { return store_; }
    Index index() const { return index_; }
    bool required() const { return required_; }
    // The CLucene field configuration: store flag | index mode | no term vectors.
    int fieldConfig() const;

  private:
    std::string name_;
    Store store_;
    Index index_;
    bool required_;
};

}  // namespace veltaro
