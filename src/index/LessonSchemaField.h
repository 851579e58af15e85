#pragma once

#include <CLucene.h>

#include <map>
#include <string>

namespace veltaro {

// One row of the index document schema: a field name, its store flag, its index mode, whether
// every document must carry it and what term vector it keeps. Rows are made only by the schema
// table.
class LessonSchemaField {
  public:
    using Store = lucene::document::Field::Store;
    using Index = lucene::document::Field::Index;
    using TermVector = lucene::document::Field::TermVector;

    LessonSchemaField(std::string name, Store store, Index index, bool required,
                      TermVector termVector = lucene::document::Field::TERMVECTOR_NO)
        : name_(std::move(name)),
          store_(store),
          index_(index),
          required_(required),
          termVector_(termVector) {}

    const std::string& name() const { return name_; }
    Store store() const { return store_; }
    Index index() const { return index_; }
    bool required() const { return required_; }
    TermVector termVector() const { return termVector_; }
    // The CLucene field configuration: store flag | index mode | term vector.
    int fieldConfig() const;

  private:
    std::string name_;
    Store store_;
    Index index_;
    bool required_;
    TermVector termVector_;
};

}  // namespace veltaro
