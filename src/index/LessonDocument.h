#pragma once

#include <CLucene.h>

#include <memory>
#include <optional>
#include <string>

namespace veltaro {

// One index document being built or updated; owns exactly one CLucene document. Each field
// name occurs at most once because every setField replaces the previous value. Used by one
// thread at a time.
class LessonDocument {
  public:
    LessonDocument();
    // Copies the fields of `stored` (normally a document read back from the index) and checks
    // the required fields at once; throws the required-field message if one is missing.
    explicit LessonDocument(const lucene::document::Document& stored);
    ~LessonDocument();
    LessonDocument(LessonDocument&&) noexcept;
    LessonDocument& operator=(LessonDocument&&) noexcept;
    LessonDocument(const LessonDocument&) = delete;
    LessonDocument& operator=(const LessonDocument&) = delete;

    // Sets field `name` (one of the twelve schema names, else VeltaroError) to `value` with the
    // schema's flags. For `contents` the value is HTML and the plain text of its body is
    // stored; an absent value or HTML without a root element gives the empty string. Any other
    // field needs a value.
    void setField(const std::string& name, const std::optional<std::string>& value);
    // Removes the first field called `name`, if there is one.
    void removeField(const std::string& name);
    // Checks the required fields (throws "The field name [" + name + "] is required and does
    // not exist in this doc.") and returns the document, still owned by this object.
    lucene::document::Document& getDocument();
    // The text of the first field called `name`, or nullopt when there is none.
    std::optional<std::string> get(const std::string& name) const;

  private:
    void checkRequiredFields() const;

    std::unique_ptr<lucene::document::Document> document_;
};

}  // namespace veltaro
